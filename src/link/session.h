// The simulator link's conversation with TSConductor: connecting and
// reconnecting, and on each connection the session that names the relay,
// finds the locomotive and gets the train's values by push polling or, when
// push polling brings no positions, by pull polling.
//
// Everything here runs on the main task (the one task that sends requests).
// Settings used: host, port, interval. Time rules come from a Timing, whose
// defaults are the program's constants.
//
// The namespace is `simlink`, not `link`: POSIX declares a function link() in
// the global namespace, which a namespace of that name would clash with.
#pragma once

#include <atomic>

#include "link/timing.h"

namespace simlink {

class conn;

// The program's connection loop: connection attempts and sessions one after
// another, 3 s apart, for the life of the process. Never returns.
[[noreturn]] void connectLoop();

// connectLoop with the given time rules, until `stop` is set (checked before
// every attempt and during the pause after it). For tests and tools.
//
// Each attempt: Tsc = "connecting" and "Verbinde mit TSConductor host:port
// ...", then "TCP-Fehler: ..." or "Verbunden." and the session; afterwards
// Tsc = "disconnected", pollStart = lastPos = 0, and the pause. A failure of
// any of the link's tasks (no descriptor for a socket, no thread, no memory)
// ends only the attempt or the connection, logged as "TCP-Fehler: ...", and
// the loop goes on.
void runConnections(const Timing& t, const std::atomic<bool>& stop);

// Runs one session on an established connection until it closes.
void runSession(conn& c, const Timing& t);

// Asks for the locomotive name and replaces Loco with it (or with nothing);
// logs "Lok: ..." for a new name, "Keine Lok mehr aktiv ..." when it went
// away; publishes the state in every case.
void refreshLoco(conn& c);

// Starts push polling: clears the speedometer choice, sets pollStart, sends
// EnableExtendedPolling() and StartPolling(<interval>;JSON).
void startPolling(conn& c);

}  // namespace simlink
