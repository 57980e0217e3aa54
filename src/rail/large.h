// Large arrays of the rail data: reserved once, and advised huge pages before
// they are filled, so that filling them takes few page faults.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/platform.h"

namespace rail {

// Arrays from this size on are advised huge pages.
inline constexpr size_t largeBytes = size_t{4} << 20;

// Reserves room for n elements in v; from largeBytes on, advises huge pages
// for it before anything is written. Call on an empty vector.
template <class T>
void reserveLarge(std::vector<T>& v, size_t n) {
  v.reserve(n);
  if (v.capacity() * sizeof(T) >= largeBytes) platform::adviseHugePages(v.data(), v.capacity() * sizeof(T));
}

// The same for an array of `bytes` just allocated at p.
inline void adviseLarge(void* p, size_t bytes) {
  if (bytes >= largeBytes) platform::adviseHugePages(p, bytes);
}

}  // namespace rail
