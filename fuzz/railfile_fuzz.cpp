// libFuzzer target: the rail file reader on arbitrary bytes. Whatever it is
// given, it must return data that keeps the RailData invariants or an error,
// and never crash, hang or allocate far beyond its input.
//
// Build and run (clang with libFuzzer, from the repository root):
//   clang++-14 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined \
//     -fno-sanitize-recover=undefined -Ifuzz/compat -Isrc \
//     fuzz/railfile_fuzz.cpp src/rail/railfile.cpp src/console/format.cpp -o build/railfile_fuzz
//   build/railfile_fuzz -max_total_time=600 -rss_limit_mb=2048 build/railfile-corpus tests/rail/regress
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rail/railfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = rail::readRailData(bytes);
  // Through a tiny window, the reader refills at every few bytes and must
  // come to the same result.
  auto small = rail::readRailDataWindowed(bytes, 16 + size % 17);
  if (r.has_value() != small.has_value()) std::abort();
  if (!r) {
    if (r.error().msg != small.error().msg) std::abort();
    return 0;
  }
  if (small->Lat != r->Lat || small->Ways.size() != r->Ways.size()) std::abort();
  if (r->Lat.size() != r->Lon.size()) std::abort();
  for (const rail::railWay& w : r->Ways) {
    if (w.Nodes.size() < 2) std::abort();
    for (uint32_t n : w.Nodes)
      if (n >= r->Lat.size()) std::abort();
  }
  // What was read must write and read back to the same record.
  auto again = rail::readRailData(rail::encodeRailData(*r));
  if (!again || again->Ways.size() != r->Ways.size() || again->Lat != r->Lat || again->Source != r->Source) std::abort();
  return 0;
}
