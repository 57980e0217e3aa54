// The rail grid: which ways lie in which 0.01° × 0.01° cell, so that "/rail"
// finds the ways of a small box without looking at the rest.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rail/rail_data.h"

namespace rail {

// The cell index of a coordinate in degrees: floor(deg / 0.01), computed as a
// division in double precision (0.29 falls into cell 28). Values beyond the
// 32-bit range, and NaN, are clamped to its ends; no stored coordinate comes
// near them.
int32_t cellIndex(double deg);

// The cell of a stored coordinate (1e-7 degree): cellIndex(v / 1e7), the
// division in double precision. Away from cell borders that is plain integer
// division by 100000 (the rounding of the doubles cannot move the result by a
// whole cell there); within 2 units of a border the doubles decide.
inline int32_t cellOfStored(int32_t v) {
  int32_t q = v / 100000, r = v % 100000;
  if (r < 0) q -= 1, r += 100000;
  if (r >= 2 && r <= 99998) return q;
  return cellIndex(static_cast<double>(v) / 10000000.0);
}

// Way indexes by cell. Within one cell the indexes ascend and occur once;
// cells no way touches are absent. Built once, then read-only: any number of
// tasks may query it at the same time.
class RailGrid {
 public:
  // The way indexes of cell (x, y): x from longitude, y from latitude. The
  // view lives as long as the grid.
  std::span<const int32_t> at(int32_t x, int32_t y) const;
  // Number of cells present.
  size_t cells() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }

 private:
  friend RailGrid buildGrid(const RailData& d);
  uint32_t find(uint64_t key) const;  // cell number + 1, or 0 when absent

  std::vector<uint64_t> keys_;     // cell key by cell number
  std::vector<uint32_t> slots_;    // open addressing: cell number + 1, 0 = free
  std::vector<uint32_t> offsets_;  // cell number -> start in ways_, plus end
  std::vector<int32_t> ways_;
  int shift_ = 64;
};

// Builds the grid of `d`. A way whose cell rectangle (over all its nodes)
// holds at most 400 cells is entered in every cell of the rectangle; a larger
// way only in the cells of its nodes, each once. Needs d's invariants (node
// indexes in range). Works out the ways' cells on up to 8 threads of its own.
// Called by the loader task before it publishes the data, without railMu.
RailGrid buildGrid(const RailData& d);

}  // namespace rail
