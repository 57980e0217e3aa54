// libFuzzer target: the rail file reader on arbitrary bytes. Whatever it is
// given, it must return data that keeps the RailData invariants or an error,
// and never crash, hang or allocate far beyond its input.
//
// Build and run: fuzz/run.sh railfile [seconds]   (clang-14 with libFuzzer;
// failing inputs are kept in fuzz/corpus/railfile/, which the tests replay).
// Built with RAILFILE_SEEDS, the same file is the program that writes the
// seed corpus.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rail/railfile.h"

#ifndef RAILFILE_SEEDS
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
  if (r->Texts.empty() || !r->Texts[0].empty()) std::abort();
  for (const rail::railWay& w : r->Ways) {
    if (w.NodeCount < 2 || size_t{w.NodeFirst} + w.NodeCount > r->NodeRefs.size()) std::abort();
    for (uint32_t t : {w.Name, w.Ref, w.TrackRef, w.Usage})
      if (t >= r->Texts.size()) std::abort();
    for (uint32_t n : r->nodes(w))
      if (n >= r->Lat.size()) std::abort();
  }
  // What was read must write and read back to the same record.
  auto again = rail::readRailData(rail::encodeRailData(*r));
  if (!again || again->Ways.size() != r->Ways.size() || again->Lat != r->Lat || again->Source != r->Source)
    std::abort();
  return 0;
}
#endif

#ifdef RAILFILE_SEEDS
#include <fstream>

// Writes the seed corpus into the folder given as the only argument.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto put = [&](const char* name, const std::string& bytes) {
    std::ofstream(std::string(argv[1]) + "/" + name, std::ios::binary) << bytes;
  };
  rail::RailData d;
  d.Source = "a.osm.pbf", d.SrcSize = 1000, d.SrcMod = 1700000000, d.DataTime = 1690000000;
  d.Lat = {525000000, 525001000, -1}, d.Lon = {134000000, 134002000, 2};
  rail::railWay w;
  w.ID = 4242, w.Kind = 4, w.Life = 1, w.Flags = 3, w.Service = 2, w.MaxSpeed = 50;
  rail::railBuilder build(d);
  build.add(w, {0, 1}, "Linie 4", "4", "2", "main");
  build.add(w, {2, 1, 0}, "Linie 4", "4", "2", "main");
  put("seed-full", rail::encodeRailData(d));
  d.Ways.clear();
  put("seed-noways", rail::encodeRailData(d));
  put("seed-empty", rail::encodeRailData(rail::RailData{}));
  return 0;
}
#endif
