/*
 * Sends finished lines and raw text through writeRaw, which picks the installed sink or else
 * standard output. diag and fatalStop build on logLine. The sink has a mutex and the debug flag is
 * atomic, while the hint count is plain and relies on diag being called one message at a time.
 */
#include "console/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/platform.h"

namespace {

std::atomic<bool> debugOn{false};
int64_t diagCount = 0;

std::mutex sinkMu;
std::function<void(std::string_view)> sink;

}  // namespace

void setLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMu);
  sink = std::move(s);
}

void writeRaw(std::string_view text) {
  {
    std::lock_guard lock(sinkMu);
    if (sink) {
      // Runs with sinkMu held, so a sink must not log or replace itself: the mutex is not
      // recursive.
      sink(text);
      return;
    }
  }
  platform::writeStdout(text);
}

void logLine(std::string_view message) {
  std::tm tm = platform::localTime(std::time(nullptr));
  std::string line = format("%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  line += '\n';
  writeRaw(line);
}

void setDebugLogging(bool on) { debugOn = on; }
bool debugLogging() { return debugOn; }

void diag(std::string_view label, std::string_view text) {
  if (!debugOn && diagCount >= 5) return;
  ++diagCount;
  logf("[Hinweis] %s: %q", label, text.substr(0, 200));
}

void resetHintCount() { diagCount = 0; }

void fatalStop(std::string_view message) {
  logLine(message);
  writeRaw("Zum Beenden Enter drücken.\n");
  char buf[4096];
  while (std::fgets(buf, sizeof buf, stdin)) {
    std::string_view got(buf);
    if (!got.empty() && got.back() == '\n') break;
  }
  // _Exit does not flush the C streams, so buffered output is pushed out first.
  std::fflush(stdout);
  std::_Exit(1);
}
