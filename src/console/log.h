// The console log: the only way the relay reports anything to the user.
//
// A log line is "HH:MM:SS message\n" (local time of day), written to standard
// output with a single write, so lines from different tasks never mix. Any
// task may log; no lock is taken beyond the C library's stream lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "console/format.h"

// Writes one finished log line (with its time) for `message`.
void logLine(std::string_view message);

template <class... A>
void logf(std::string_view fmt, const A&... args) {
  logLine(format(fmt, args...));
}

// The debug setting: off until start-up has read the command line.
void setDebugLogging(bool on);
bool debugLogging();

// A log line with "[debug] " in front, written only with the debug setting.
template <class... A>
void dbg(std::string_view fmt, const A&... args) {
  if (debugLogging()) logLine("[debug] " + format(fmt, args...));
}

// A hint about data the relay could not interpret: "[Hinweis] label: "text""
// with the text cut to its first 200 bytes. Without the debug setting at most
// five hints are written in the life of the process, whatever the label.
// Called only from the simulator link's message path (one message at a time).
void diag(std::string_view label, std::string_view text);

// Test seam: starts the hint count afresh.
void resetHintCount();

// Logs the message, writes "Zum Beenden Enter drücken.", waits for one line on
// standard input (end of input ends the wait as well) and ends the process
// with exit status 1.
[[noreturn]] void fatalStop(std::string_view message);

template <class... A>
[[noreturn]] void fatalWait(std::string_view fmt, const A&... args) {
  fatalStop(format(fmt, args...));
}

// Test seam: replaces where finished lines (and the fatal stop's prompt) go.
// An empty function restores standard output.
void setLogSink(std::function<void(std::string_view)> sink);

// The text written by writeRaw goes to the same place as log lines, without a
// time in front (usage text, the fatal prompt).
void writeRaw(std::string_view text);
