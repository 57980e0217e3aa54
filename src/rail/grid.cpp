#include "rail/grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

} // namespace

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

RailGrid buildGrid(const RailData& d) {
  // First pass: the cell numbers of every (way, cell) entry, in way order.
  CellNumbers numbers;
  std::vector<uint32_t> entries;       // cell number per entry
  std::vector<size_t> wayEnd;          // end of each way's entries
  std::vector<int32_t> last;           // last way entered per cell number
  std::vector<int32_t> xs, ys;
  wayEnd.reserve(d.Ways.size());
  entries.reserve(d.Ways.size() * 2);
  for (size_t i = 0; i < d.Ways.size(); ++i) {
    const railWay& w = d.Ways[i];
    const int32_t wi = static_cast<int32_t>(i);
    xs.clear();
    ys.clear();
    int32_t minX = std::numeric_limits<int32_t>::max(), maxX = std::numeric_limits<int32_t>::min();
    int32_t minY = minX, maxY = maxX;
    for (uint32_t n : w.Nodes) {
      int32_t x = cellOfStored(d.Lon[n]), y = cellOfStored(d.Lat[n]);
      xs.push_back(x);
      ys.push_back(y);
      minX = std::min(minX, x), maxX = std::max(maxX, x);
      minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
    auto enter = [&](int32_t x, int32_t y) {
      uint32_t c = numbers.number(cellKey(x, y));
      if (c >= last.size()) last.push_back(-1);
      if (last[c] == wi) return;
      last[c] = wi;
      entries.push_back(c);
    };
    if (!xs.empty()) {
      int64_t area = (int64_t{maxX} - minX + 1) * (int64_t{maxY} - minY + 1);
      if (area <= 400) {
        for (int32_t x = minX; x <= maxX; ++x)
          for (int32_t y = minY; y <= maxY; ++y) enter(x, y);
      } else {
        for (size_t k = 0; k < xs.size(); ++k) enter(xs[k], ys[k]);
      }
    }
    wayEnd.push_back(entries.size());
  }

  // Second pass: lay the entries out cell by cell; ways ascend within a cell.
  RailGrid g;
  size_t cells = numbers.keys.size();
  g.offsets_.assign(cells + 1, 0);
  for (uint32_t c : entries) ++g.offsets_[c + 1];
  for (size_t c = 0; c < cells; ++c) g.offsets_[c + 1] += g.offsets_[c];
  std::vector<uint32_t> fill(g.offsets_.begin(), g.offsets_.end() - 1);
  g.ways_.resize(entries.size());
  size_t e = 0;
  for (size_t i = 0; i < wayEnd.size(); ++i)
    for (; e < wayEnd[i]; ++e) g.ways_[fill[entries[e]]++] = static_cast<int32_t>(i);
  g.keys_ = std::move(numbers.keys);
  numbers.take(g.slots_, g.shift_);
  return g;
}

} // namespace rail
