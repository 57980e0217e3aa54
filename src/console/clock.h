#pragma once

#include <cstdint>

// Wall-clock milliseconds since the Unix epoch (not monotonic); sub-millisecond
// parts are dropped. 0 is used throughout the relay as "never".
int64_t nowMs();
