// The simulator link's own cost per polling message, without sockets: bytes as
// the reader task gets them -> latin1 decoding -> framer -> message handling
// (JSON reading, speedometer choice, values into the state) -> broadcast with
// no open streams.
//
//   link_parse [messages=200000]
//
// Prints microseconds per message and what that costs at 20 messages per
// second (the 50 ms interval) as a share of one core.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/conn.h"
#include "link/framer.h"
#include "link/interpret.h"
#include "link/publish.h"
#include "link/text.h"
#include "web/subscribers.h"

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 200000;
  simlink::setStatePublisher(web::broadcast);
  simlink::conn c([](std::string_view) { return true; }, [] {});
  simlink::framer f([&c](const std::string& m) { simlink::onMessage(c, m); });

  // A polling message as tsc-sim sends it with extended polling, in two reads.
  std::string msg =
      R"({"controller":[{"id":400,"name":"Latitude","current":50.9397756},{"id":401,"name":"Longitude","current":6.9630917},)"
      R"({"id":403,"name":"InTunnel","current":0},{"id":404,"name":"Gradient","current":3.4365452},)"
      R"({"id":405,"name":"Heading","current":2.4552022},{"id":406,"name":"Hour","current":8},)"
      R"({"id":407,"name":"Minute","current":0},{"id":408,"name":"Second","current":41.25},)"
      R"({"id":0,"name":"Regulator","current":0.6},{"id":6,"name":"SpeedometerKPH","current":82.6958988},)"
      R"({"id":7,"name":"Sander","current":0}]}<END>)";
  std::string first = msg.substr(0, msg.size() / 2), second = msg.substr(msg.size() / 2);

  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    f.push(simlink::latin1Decode(first));
    f.push(simlink::latin1Decode(second));
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double us = s * 1e6 / static_cast<double>(n);
  std::printf("%ld polling messages (%zu bytes each): %.2f us per message; at 20 per second %.3f %% of one core\n", n,
              msg.size(), us, us * 20 / 1e4);
  return 0;
}
