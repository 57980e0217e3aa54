#include "rail/grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "platform/platform.h"
#include "rail/large.h"

namespace rail {

int32_t cellIndex(double deg) {
  double c = std::floor(deg / 0.01);
  if (!(c >= std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (c > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(c);
}

namespace {

uint64_t cellKey(int32_t x, int32_t y) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(y);
}

size_t slotOf(uint64_t key, int shift) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift); }

// A growing table from cell key to cell number, used while building.
class CellNumbers {
 public:
  CellNumbers() { rehash(10); }

  uint32_t number(uint64_t key) {
    size_t mask = slots_.size() - 1;
    for (size_t s = slotOf(key, shift_);; s = (s + 1) & mask) {
      uint32_t v = slots_[s];
      if (v == 0) {
        keys.push_back(key);
        slots_[s] = static_cast<uint32_t>(keys.size());
        if (keys.size() * 2 > slots_.size()) rehash(bits_ + 1);
        return static_cast<uint32_t>(keys.size() - 1);
      }
      if (keys[v - 1] == key) return v - 1;
    }
  }

  std::vector<uint64_t> keys;

  void take(std::vector<uint32_t>& slots, int& shift) {
    slots = std::move(slots_);
    shift = shift_;
  }

 private:
  void rehash(int bits) {
    bits_ = bits;
    shift_ = 64 - bits;
    slots_.assign(size_t{1} << bits, 0);
    size_t mask = slots_.size() - 1;
    for (size_t i = 0; i < keys.size(); ++i) {
      size_t s = slotOf(keys[i], shift_);
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = static_cast<uint32_t>(i + 1);
    }
  }

  std::vector<uint32_t> slots_;
  int bits_ = 0;
  int shift_ = 64;
};

}  // namespace

uint32_t RailGrid::find(uint64_t key) const {
  if (slots_.empty()) return 0;
  size_t mask = slots_.size() - 1;
  for (size_t s = slotOf(key, shift_);; s = (s + 1) & mask) {
    uint32_t v = slots_[s];
    if (v == 0 || keys_[v - 1] == key) return v;
  }
}

std::span<const int32_t> RailGrid::at(int32_t x, int32_t y) const {
  uint32_t v = find(cellKey(x, y));
  if (v == 0) return {};
  return std::span<const int32_t>(ways_.data() + offsets_[v - 1], offsets_[v] - offsets_[v - 1]);
}

namespace {

// The cell keys of ways [begin, end): for each way the cells it is entered
// in, each once, and how many they are.
struct WayCells {
  std::vector<uint64_t> keys;
  std::vector<uint32_t> counts;
};

void collectCells(const RailData& d, size_t begin, size_t end, WayCells& out) {
  std::vector<int32_t> xs, ys;
  constexpr size_t ahead = 16;
  const uint32_t* nr = d.NodeRefs.data();
  const int32_t *lat = d.Lat.data(), *lon = d.Lon.data();
  const size_t refs = d.NodeRefs.size();
  out.counts.reserve(end - begin);
  reserveLarge(out.keys, 2 * (end - begin));
  for (size_t i = begin; i < end; ++i) {
    const railWay& w = d.Ways[i];
    const size_t first = out.keys.size();
    xs.clear();
    ys.clear();
    int32_t minX = std::numeric_limits<int32_t>::max(), maxX = std::numeric_limits<int32_t>::min();
    int32_t minY = minX, maxY = maxX;
    for (size_t j = w.NodeFirst, jEnd = j + w.NodeCount; j < jEnd; ++j) {
      // Node indexes jump about: the coordinates a few nodes ahead are
      // fetched early, so their cache misses overlap.
      if (j + ahead < refs) {
        __builtin_prefetch(lon + nr[j + ahead]);
        __builtin_prefetch(lat + nr[j + ahead]);
      }
      const uint32_t n = nr[j];
      int32_t x = cellOfStored(lon[n]), y = cellOfStored(lat[n]);
      xs.push_back(x);
      ys.push_back(y);
      minX = std::min(minX, x), maxX = std::max(maxX, x);
      minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
    if (!xs.empty()) {
      if ((int64_t{maxX} - minX + 1) * (int64_t{maxY} - minY + 1) <= 400) {
        for (int32_t x = minX; x <= maxX; ++x)
          for (int32_t y = minY; y <= maxY; ++y) out.keys.push_back(cellKey(x, y));
      } else {
        // Only the cells of its nodes; a cell visited again by the same way
        // is entered once (the order within one way does not matter).
        for (size_t k = 0; k < xs.size(); ++k) out.keys.push_back(cellKey(xs[k], ys[k]));
        std::sort(out.keys.begin() + static_cast<std::ptrdiff_t>(first), out.keys.end());
        out.keys.erase(std::unique(out.keys.begin() + static_cast<std::ptrdiff_t>(first), out.keys.end()),
                       out.keys.end());
      }
    }
    out.counts.push_back(static_cast<uint32_t>(out.keys.size() - first));
  }
}

}  // namespace

RailGrid buildGrid(const RailData& d) {
  // First the cells of every way, in parallel over runs of ways (the node
  // arithmetic is the bulk of the work) ...
  const size_t ways = d.Ways.size();
  const size_t tasks =
      std::clamp<size_t>(std::min<size_t>(std::thread::hardware_concurrency(), 8), 1, ways / 20000 + 1);
  std::vector<WayCells> parts(tasks);
  {
    std::vector<std::thread> workers;
    for (size_t t = 1; t < tasks; ++t)
      workers.emplace_back(collectCells, std::cref(d), ways * t / tasks, ways * (t + 1) / tasks, std::ref(parts[t]));
    collectCells(d, 0, ways / tasks, parts[0]);
    for (std::thread& w : workers) w.join();
  }

  // ... then, in way order, number the cells and count their entries ...
  CellNumbers numbers;
  size_t total = 0;
  for (const WayCells& p : parts) total += p.keys.size();
  std::vector<uint32_t> entries;  // cell number per entry, in way order
  reserveLarge(entries, total);
  uint64_t lastKey = 0;  // neighbouring ways mostly share cells
  uint32_t lastNumber = std::numeric_limits<uint32_t>::max();
  for (WayCells& p : parts) {
    for (uint64_t key : p.keys) {
      if (key != lastKey || lastNumber == std::numeric_limits<uint32_t>::max())
        lastKey = key, lastNumber = numbers.number(key);
      entries.push_back(lastNumber);
    }
    std::vector<uint64_t>().swap(p.keys);
  }

  // ... and lay the entries out cell by cell; ways ascend within a cell.
  RailGrid g;
  size_t cells = numbers.keys.size();
  g.offsets_.assign(cells + 1, 0);
  for (uint32_t c : entries) ++g.offsets_[c + 1];
  for (size_t c = 0; c < cells; ++c) g.offsets_[c + 1] += g.offsets_[c];
  std::vector<uint32_t> fill(g.offsets_.begin(), g.offsets_.end() - 1);
  reserveLarge(g.ways_, entries.size());
  g.ways_.resize(entries.size());
  size_t e = 0, wi = 0;
  for (const WayCells& p : parts)
    for (uint32_t n : p.counts) {
      for (size_t end = e + n; e < end; ++e) g.ways_[fill[entries[e]]++] = static_cast<int32_t>(wi);
      ++wi;
    }
  g.keys_ = std::move(numbers.keys);
  numbers.take(g.slots_, g.shift_);
  return g;
}

}  // namespace rail
