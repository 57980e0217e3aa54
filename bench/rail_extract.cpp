// Extraction benchmark: runs the relay's rail extraction on one .osm.pbf file
// and prints wall time, peak memory and what it found.
//
//   rail_extract FILE.osm.pbf
//
// RAIL_DEBUG=1 adds the debug lines with the time of each phase.
// bench/rail_extract.sh compares it with osmium-tool on the same file.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "console/log.h"
#include "rail/extract.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.osm.pbf\n", argv[0]);
    return 2;
  }
  setDebugLogging(std::getenv("RAIL_DEBUG") != nullptr);
  auto t0 = std::chrono::steady_clock::now();
  auto d = rail::extractRail(argv[1]);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!d) {
    std::printf("error: %s\n", d.error().msg.c_str());
    return 1;
  }
  // What the result itself occupies: its arrays, and the texts with the
  // allocator's 16 bytes for each one too long to be held in place.
  size_t nodes = 0;
  for (auto& w : d->Ways) nodes += w.NodeCount;
  double bytes = d->Ways.capacity() * sizeof(rail::railWay) + (d->Lat.capacity() + d->Lon.capacity()) * 4.0 +
                 d->NodeRefs.capacity() * 4.0 + d->Texts.capacity() * sizeof(std::string);
  for (const std::string& t : d->Texts)
    if (t.capacity() > 15) bytes += t.capacity() + 1 + 16;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("extract wall_s=%.3f peak_rss_mb=%.1f result_mb=%.1f ways=%zu points=%zu way_nodes=%zu\n", s,
              ru.ru_maxrss / 1024.0, bytes / (1024 * 1024), d->Ways.size(), d->Lat.size(), nodes);
  return 0;
}
