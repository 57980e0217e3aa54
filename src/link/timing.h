// The simulator link's time rules in one place. The defaults are the program's
// constants; tests hand a shortened copy to the session, the connection and the
// framer so that time-driven behaviour can be checked without waiting seconds.
#pragma once

#include <cstdint>

namespace simlink {

// All values in milliseconds.
struct Timing {
  int64_t connectTimeout = 5000;  // limit for one TCP connection attempt
  int64_t reconnectPause = 3000;  // pause after a failed attempt or a session
  int64_t requestTimeout = 3000;  // a request without an answer gives up
  int64_t sendGap = 25;           // pause after every command sent
  int64_t idleFlush = 150;        // silence after which the framer hands on unterminated text
  int64_t startPause = 300;       // after the session's first two commands, and before a polling restart
  int64_t pushCheck = 250;        // pass length of the session in push mode
  int64_t pushWatch = 10000;      // push polling without positions for this long is restarted
  int64_t refreshActive = 15000;  // locomotive refresh while one is active
  int64_t refreshIdle = 3000;     // locomotive refresh while none is active, and after a change notice
  int64_t changeSettle = 2000;    // a change notice waits this long before the refresh
  int64_t noLocoPause = 500;      // pull mode without a locomotive
  int64_t pullFloor = 20;         // least pause between two pull cycles
  int64_t statusEvery = 10000;    // status line period
  int64_t firstStatus = 3000;     // the first status line comes this long into a session

  // Every duration divided by `by`, except the command gap and the pull floor,
  // which pace the wire rather than the session's rules.
  Timing scaled(int64_t by) const {
    Timing t = *this;
    for (int64_t* v : {&t.connectTimeout, &t.reconnectPause, &t.requestTimeout, &t.idleFlush, &t.startPause,
                       &t.pushCheck, &t.pushWatch, &t.refreshActive, &t.refreshIdle, &t.changeSettle, &t.noLocoPause,
                       &t.statusEvery, &t.firstStatus})
      *v /= by;
    return t;
  }
};

}  // namespace simlink
