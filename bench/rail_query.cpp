// Rail data loading benchmark: a fresh extraction of an .osm.pbf file against
// loading the rail file it wrote (grid included), alternating in one run.
// Every measurement runs in a child process of its own, so each reports its
// own wall time and peak memory.
//
//   rail_query FILE.osm.pbf [rounds=3]
//
// The file is linked into a temporary folder, so the rail file is written
// there and nothing beside the source is touched. Per round it measures:
//   extract  extractRail alone (both walks)
//   fresh    loadRail without a rail file: extraction plus writing the cache
//   load     loadRail with the rail file present, plus buildGrid
// and prints the medians, the ratio load / extract, and a tile of
// 0.02° × 0.03° around the median node of the data for the "/rail" wrk run
// (bench/rail_query.sh).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "console/log.h"
#include "rail/extract.h"
#include "rail/grid.h"
#include "rail/loader.h"
#include "rail/railfile.h"

namespace fs = std::filesystem;

namespace {

struct Sample {
  double wallS = 0;
  double peakMb = 0;
};

// Runs `work` in a child process; its wall time and peak resident memory.
template <class F>
Sample measure(F work) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "measurement failed\n");
    std::exit(1);
  }
  return {s, ru.ru_maxrss / 1024.0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.osm.pbf [rounds=3]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  setLogSink([](std::string_view) {});  // the loader's lines are not the benchmark's output

  fs::path dir = fs::temp_directory_path() / ("rail_query-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path src = dir / fs::path(argv[1]).filename();
  fs::create_symlink(fs::absolute(argv[1]), src);
  const std::string path = src.string();
  const std::string cache = rail::cachePath(path);

  std::vector<double> extractS, extractMb, freshS, freshMb, loadS, loadMb;
  for (int r = 0; r < rounds; ++r) {
    Sample e = measure([&] { return rail::extractRail(path).has_value(); });
    fs::remove(cache);
    Sample f = measure([&] { return rail::loadRail(path).has_value() && fs::exists(cache); });
    Sample l = measure([&] {
      auto d = rail::loadRail(path);
      if (!d) return false;
      rail::RailGrid g = rail::buildGrid(*d);
      return g.cells() > 0 || d->Ways.empty();
    });
    std::printf("round %d: extract %.3f s %.0f MB | fresh %.3f s %.0f MB | load+grid %.3f s %.0f MB\n", r + 1, e.wallS,
                e.peakMb, f.wallS, f.peakMb, l.wallS, l.peakMb);
    extractS.push_back(e.wallS), extractMb.push_back(e.peakMb);
    freshS.push_back(f.wallS), freshMb.push_back(f.peakMb);
    loadS.push_back(l.wallS), loadMb.push_back(l.peakMb);
  }

  // The data itself, for its size and a tile in its middle.
  auto d = rail::loadRail(path);
  if (!d) return 1;
  std::vector<int32_t> lat, lon;
  for (const rail::railWay& w : d->Ways)
    for (uint32_t n : d->nodes(w)) lat.push_back(d->Lat[n]), lon.push_back(d->Lon[n]);
  std::ranges::nth_element(lat, lat.begin() + static_cast<long>(lat.size() / 2));
  std::ranges::nth_element(lon, lon.begin() + static_cast<long>(lon.size() / 2));
  double cLat = lat.empty() ? 0 : lat[lat.size() / 2] / 1e7, cLon = lon.empty() ? 0 : lon[lon.size() / 2] / 1e7;

  std::printf("median: extract %.3f s (peak %.0f MB), fresh %.3f s (peak %.0f MB), load+grid %.3f s (peak %.0f MB)\n",
              median(extractS), median(extractMb), median(freshS), median(freshMb), median(loadS), median(loadMb));
  std::printf("ratio load+grid / extract = %.3f (target <= 0.15)\n", median(loadS) / median(extractS));
  std::printf("data: %zu ways, %zu points, rail file %ju bytes\n", d->Ways.size(), d->Lat.size(),
              static_cast<uintmax_t>(fs::file_size(cache)));
  std::printf("tile: bbox=%.5f,%.5f,%.5f,%.5f\n", cLon - 0.01, cLat - 0.015, cLon + 0.01, cLat + 0.015);
  fs::remove_all(dir);
  return 0;
}
