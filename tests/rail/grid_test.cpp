// The rail grid: cell arithmetic, the 400-cell rule, order and uniqueness of
// the way indexes in a cell.
#include "rail/grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace rail {
namespace {

// Adds a node at (lat, lon) in 1e-7 degree and returns its index.
uint32_t node(RailData& d, int32_t lat, int32_t lon) {
  d.Lat.push_back(lat);
  d.Lon.push_back(lon);
  return static_cast<uint32_t>(d.Lat.size() - 1);
}

// A way over nodes at the given cell centres (x from longitude, y from latitude).
void wayThroughCells(RailData& d, std::initializer_list<std::pair<int, int>> cells) {
  railWay w;
  w.ID = static_cast<int64_t>(d.Ways.size()) + 1;
  std::vector<uint32_t> nodes;
  for (auto [x, y] : cells) nodes.push_back(node(d, y * 100000 + 50000, x * 100000 + 50000));
  railBuilder(d).add(w, nodes);
}

std::vector<int32_t> at(const RailGrid& g, int x, int y) {
  auto s = g.at(x, y);
  return {s.begin(), s.end()};
}

TEST(RailGridCells, DivisionPutsBordersWhereDoublesFall) {
  struct Case {
    double deg;
    int32_t cell;
  } cases[] = {
      {0.0, 0},
      {0.009999, 0},
      {0.01, 1},
      {0.29, 28},  // 0.29 / 0.01 = 28.999999999999996
      {-0.0001, -1},
      {-0.01, -1},
      {-0.010001, -2},
      {13.4, 1340},
      {-180.0, -18000},
      {1e300, std::numeric_limits<int32_t>::max()},
      {-1e300, std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(cellIndex(c.deg), c.cell) << c.deg;
  EXPECT_EQ(cellOfStored(2900000), 28);  // stored 0.29° divides the same way
  EXPECT_EQ(cellOfStored(-1), -1);
}

TEST(RailGridCells, StoredCoordinatesFallAsTheirDoublesDo) {
  // Every stored value near every cell border of the 32-bit range, and every
  // value of the cells around 0, lands where the division in doubles puts it.
  auto viaDoubles = [](int32_t v) { return cellIndex(static_cast<double>(v) / 10000000.0); };
  size_t checked = 0;
  for (int64_t border = -2147400000; border <= 2147400000; border += 100000)
    for (int64_t v = border - 3; v <= border + 3; ++v, ++checked)
      ASSERT_EQ(cellOfStored(static_cast<int32_t>(v)), viaDoubles(static_cast<int32_t>(v))) << v;
  for (int32_t v = -300000; v <= 300000; ++v, ++checked) ASSERT_EQ(cellOfStored(v), viaDoubles(v)) << v;
  for (int32_t v : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 2900000, -2900000})
    EXPECT_EQ(cellOfStored(v), viaDoubles(v)) << v;
  EXPECT_GT(checked, 900000u);
}

TEST(RailGridRule, ShortWayFillsItsRectangleLongWayOnlyItsNodeCells) {
  RailData d;
  wayThroughCells(d, {{0, 0}, {19, 19}});     // 20 x 20 = 400 cells: all of them
  wayThroughCells(d, {{100, 0}, {120, 19}});  // 21 x 20 = 420 cells: only the two
  RailGrid g = buildGrid(d);
  EXPECT_EQ(at(g, 0, 0), std::vector<int32_t>{0});
  EXPECT_EQ(at(g, 7, 13), std::vector<int32_t>{0});  // no node there, inside the rectangle
  EXPECT_EQ(at(g, 19, 19), std::vector<int32_t>{0});
  EXPECT_TRUE(at(g, 20, 19).empty());
  EXPECT_EQ(at(g, 100, 0), std::vector<int32_t>{1});
  EXPECT_EQ(at(g, 120, 19), std::vector<int32_t>{1});
  EXPECT_TRUE(at(g, 110, 10).empty());
  EXPECT_EQ(g.cells(), 400u + 2u);
}

TEST(RailGridRule, WaysAscendAndOccurOncePerCell) {
  RailData d;
  // A long way that leaves cell (0,0) and comes back to it: entered once.
  wayThroughCells(d, {{0, 0}, {0, 0}, {30, 30}, {0, 0}});
  wayThroughCells(d, {{0, 0}, {1, 0}});
  wayThroughCells(d, {{1, 0}, {0, 0}});
  RailGrid g = buildGrid(d);
  EXPECT_EQ(at(g, 0, 0), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(at(g, 1, 0), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(at(g, 30, 30), std::vector<int32_t>{0});
}

TEST(RailGridRule, ManyCellsAgainstBruteForce) {
  // Enough cells to make the table grow many times, and enough ways to be
  // split over several threads; every cell is checked against a plain
  // recomputation of the rule.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pos(-300, 300), step(-30, 30), len(2, 6);
  RailData d;
  railBuilder b(d);
  for (int i = 0; i < 25000; ++i) {
    std::vector<uint32_t> nodes;
    int x = pos(rng), y = pos(rng);
    for (int k = len(rng); k > 0; --k, x += step(rng), y += step(rng))
      nodes.push_back(node(d, y * 100000 + 123, x * 100000 + 77));
    b.add(railWay{}, nodes);
  }
  RailGrid g = buildGrid(d);
  std::map<std::pair<int, int>, std::vector<int32_t>> want;
  for (size_t i = 0; i < d.Ways.size(); ++i) {
    int minX = INT32_MAX, maxX = INT32_MIN, minY = INT32_MAX, maxY = INT32_MIN;
    for (uint32_t n : d.nodes(d.Ways[i])) {
      int x = static_cast<int>(std::floor(d.Lon[n] / 1e7 / 0.01)),
          y = static_cast<int>(std::floor(d.Lat[n] / 1e7 / 0.01));
      minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
    auto add = [&](int x, int y) {
      auto& v = want[{x, y}];
      if (v.empty() || v.back() != static_cast<int32_t>(i)) v.push_back(static_cast<int32_t>(i));
    };
    if ((maxX - minX + 1) * (maxY - minY + 1) <= 400) {
      for (int x = minX; x <= maxX; ++x)
        for (int y = minY; y <= maxY; ++y) add(x, y);
    } else {
      for (uint32_t n : d.nodes(d.Ways[i]))
        add(static_cast<int>(std::floor(d.Lon[n] / 1e7 / 0.01)), static_cast<int>(std::floor(d.Lat[n] / 1e7 / 0.01)));
    }
  }
  EXPECT_EQ(g.cells(), want.size());
  for (auto& [cell, ways] : want) ASSERT_EQ(at(g, cell.first, cell.second), ways) << cell.first << "," << cell.second;
}

TEST(RailGridRule, EmptyDataHasNoCells) {
  RailGrid g = buildGrid(RailData{});
  EXPECT_EQ(g.cells(), 0u);
  EXPECT_TRUE(at(g, 0, 0).empty());
}

}  // namespace
}  // namespace rail
