/*
 * Reads the system clock, so a later call can return less.
 */
#include "console/clock.h"

#include <chrono>

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
