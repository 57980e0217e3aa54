// Rail extraction over small drawn files: kept ways, node indexes, splitting
// at missing nodes, the order of the result, log lines and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "console/log.h"
#include "rail/extract.h"
#include "rail/pbf_file.h"
#include "support/pbf_writer.h"
#include "rail_view.h"

using namespace rail;

namespace {

// Captures the log lines (without their time) while alive.
struct logCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  logCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu);
      std::string s(line.substr(9));  // "HH:MM:SS "
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s);
    });
  }
  ~logCapture() { setLogSink({}); }
};

const pbfw::tags rail{{"railway", "rail"}};

// Nodes n (id) at lat = id * 1000, lon = -id * 1000.
std::vector<pbfw::node> nodesAt(std::initializer_list<int64_t> ids) {
  std::vector<pbfw::node> out;
  for (int64_t id : ids) out.push_back({id, id * 1000, -id * 1000});
  return out;
}

std::string write(const pbfw::tempDir& dir, const std::vector<std::string>& blocks) {
  std::string file = pbfw::headerBlob();
  for (const std::string& b : blocks) file += pbfw::dataBlob(b);
  return dir.write("x.osm.pbf", file);
}

// The message of a fault met in blocks[i] of a file that write() made.
std::string faultAt(const std::string& msg, const std::vector<std::string>& blocks, size_t i) {
  size_t at = pbfw::headerBlob().size();
  for (size_t k = 0; k < i; ++k) at += pbfw::dataBlob(blocks[k]).size();
  return msg + " (Block bei Byte " + std::to_string(at) + ")";
}

// The node ids of each piece, through Lat (lat = id * 1000 in these files).
std::vector<std::vector<int64_t>> pieceIds(const RailData& d) {
  std::vector<std::vector<int64_t>> out;
  for (const railWay& w : d.Ways) {
    std::vector<int64_t> ids;
    for (uint32_t k : d.nodes(w)) {
      EXPECT_LT(k, d.Lat.size());
      EXPECT_EQ(d.Lon[k], -d.Lat[k]);
      ids.push_back(d.Lat[k] / 1000);
    }
    out.push_back(ids);
  }
  return out;
}

TEST(ExtractRail, SplitsWaysAtMissingNodes) {
  pbfw::tempDir dir;
  pbfw::block nodes, ways;
  nodes.dense(nodesAt({1, 2, 4, 5, 11, 13, 14, 15, 21, 22, 23}));
  ways.ways({
      {10, rail, {1, 2, 3, 4, 5}},        // 3 missing: [1 2] [4 5]
      {20, rail, {12, 13, 14, 15}},       // 12 missing: [13 14 15]
      {30, rail, {11, 3, 13}},            // no two neighbours present: gone
      {40, rail, {21, 22, 23, 21}},       // closed
      {50, rail, {1, 6, 7, 2, 8, 4, 5}},  // [4 5]
  });
  logCapture log;
  auto d = extractRail(write(dir, {nodes.bytes(), ways.bytes()}));
  ASSERT_TRUE(d) << d.error().msg;
  EXPECT_EQ(d->Version, 1);
  EXPECT_EQ(d->Source, "");
  EXPECT_EQ(d->SrcSize, 0);
  std::vector<int64_t> ids;
  for (auto& w : d->Ways) ids.push_back(w.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{10, 10, 20, 40, 50}));
  EXPECT_EQ(pieceIds(*d), (std::vector<std::vector<int64_t>>{{1, 2}, {4, 5}, {13, 14, 15}, {21, 22, 23, 21}, {4, 5}}));

  // Node indexes follow ascending node id, one entry per referenced id,
  // found or not: 1 2 3 4 5 6 7 8 11 12 13 14 15 21 22 23.
  ASSERT_EQ(d->Lat.size(), 16u);
  EXPECT_EQ(d->Lat.size(), d->Lon.size());
  EXPECT_EQ(nodeList(*d, d->Ways[0]), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(nodeList(*d, d->Ways[1]), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(nodeList(*d, d->Ways[3]), (std::vector<uint32_t>{13, 14, 15, 13}));
  EXPECT_EQ(d->Lat[2], 0) << "node 3 was never found";
  EXPECT_EQ(d->Lat[9], 0) << "node 12 was never found";

  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "OSM-Daten: 5 Gleisabschnitte mit 16 Punkten gefunden, lese Koordinaten ...");
  // The duration depends on the machine; its form is tested with durationText.
  EXPECT_TRUE(std::regex_match(log.lines[1], std::regex("OSM-Daten: fertig in [0-9]+s – 5 Gleisabschnitte\\.")))
      << log.lines[1];
}

TEST(ExtractRail, OrderAttributesAndMixedBlocks) {
  pbfw::tempDir dir;
  // Way 7 comes first in the file, in a block that also holds plain nodes
  // after the ways; way 3 follows in a block of its own with dense nodes.
  pbfw::block first, second, third;
  first.ways({{7, {{"railway", "tram"}, {"name", "Linie 7"}, {"maxspeed", "50"}}, {1, 2}},
              {8, {{"highway", "service"}}, {1, 2}},
              {9, rail, {1}}});
  first.plain(nodesAt({1, 2}));
  second.ways(
      {{3, {{"disused:railway", "rail"}, {"bridge", "yes"}, {"service", "yard"}, {"usage", "industrial"}}, {2, 3, 4}}});
  second.dense(nodesAt({3}));
  // A block with many strings (no fixed key buffer) and the last node.
  std::vector<pbfw::way> many;
  for (int i = 0; i < 40; ++i) many.push_back({100 + i, {{"highway", "road " + std::to_string(i)}}, {1, 2}});
  many.push_back({5, {{"railway", "subway"}, {"railway:track_ref", "2"}, {"ref", "U2"}}, {4, 3}});
  third.ways(many);
  third.dense(nodesAt({4}));
  auto d = extractRail(write(dir, {first.bytes(), second.bytes(), third.bytes()}));
  ASSERT_TRUE(d) << d.error().msg;
  ASSERT_EQ(d->Ways.size(), 3u);
  const railWay &w3 = d->Ways[0], &w5 = d->Ways[1], &w7 = d->Ways[2];
  EXPECT_EQ(w3.ID, 3);
  EXPECT_EQ(w5.ID, 5);
  EXPECT_EQ(w7.ID, 7);
  EXPECT_EQ(pieceIds(*d), (std::vector<std::vector<int64_t>>{{2, 3, 4}, {4, 3}, {1, 2}}));
  EXPECT_EQ(w3.Kind, kindRail);
  EXPECT_EQ(w3.Life, lifeDisused);
  EXPECT_EQ(w3.Flags, flagBridge);
  EXPECT_EQ(w3.Service, serviceYard);
  EXPECT_EQ(d->text(w3.Usage), "industrial");
  EXPECT_EQ(w5.Kind, kindSubway);
  EXPECT_EQ(d->text(w5.TrackRef), "2");
  EXPECT_EQ(d->text(w5.Ref), "U2");
  EXPECT_EQ(w7.Kind, kindTram);
  EXPECT_EQ(d->text(w7.Name), "Linie 7");
  EXPECT_EQ(w7.MaxSpeed, 50);
}

TEST(ExtractRail, FileWithoutRailwaysStillReadsItAll) {
  pbfw::tempDir dir;
  pbfw::block nodes, ways;
  nodes.dense(nodesAt({1, 2}));
  ways.ways({{1, {{"highway", "residential"}}, {1, 2}}});
  logCapture log;
  railProgress = 0;
  auto d = extractRail(write(dir, {nodes.bytes(), ways.bytes()}));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Lat.empty());
  EXPECT_TRUE(d->Lon.empty());
  EXPECT_TRUE(d->Ways.empty());
  EXPECT_EQ(railProgress.load(), 1000);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "OSM-Daten: 0 Gleisabschnitte mit 0 Punkten gefunden, lese Koordinaten ...");
  // The seconds depend on how busy the machine is.
  EXPECT_TRUE(std::regex_match(log.lines[1], std::regex("OSM-Daten: fertig in \\d+s – 0 Gleisabschnitte\\.")))
      << log.lines[1];

  auto empty = extractRail(dir.write("empty.osm.pbf", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Ways.empty());
}

TEST(ExtractRail, ErrorsOfEitherWalkEndIt) {
  pbfw::tempDir dir;
  pbfw::block nodes, ways;
  nodes.dense(nodesAt({1, 2}));
  ways.ways({{1, rail, {1, 2}}});
  // A block without any railway key whose group cannot be read: the first
  // walk does not decode its ways, the second meets the fault.
  pbfw::block broken;
  broken.str("highway");
  broken.group(pbfw::msg().key(3, 2).raw("\x09"));
  const std::vector<std::string> third = {nodes.bytes(), ways.bytes(), broken.bytes()};
  auto d = extractRail(write(dir, third));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().msg, faultAt("PBF: fehlerhafte Protobuf-Daten", third, 2));

  // Dense arrays of unequal length in a block the first walk passes over.
  pbfw::msg bad;
  bad.repeated(1, {2, 2}).repeated(8, {0}).repeated(9, {0, 0});
  pbfw::block badNodes;
  badNodes.group(pbfw::msg().sub(2, bad));
  d = extractRail(write(dir, {badNodes.bytes(), ways.bytes()}));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().msg, faultAt("PBF: fehlerhafte Protobuf-Daten", {}, 0));

  // A broken way in a block with railway keys fails the first walk.
  pbfw::block badWays;
  badWays.ways({{1, rail, {1, 2}}});
  badWays.group(pbfw::msg().sub(3, pbfw::msg().key(8, 2).raw("\x05\x01")));
  logCapture log;
  d = extractRail(write(dir, {nodes.bytes(), badWays.bytes()}));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().msg, faultAt("PBF: fehlerhafte Protobuf-Daten", {nodes.bytes()}, 1));
  EXPECT_TRUE(log.lines.empty()) << "errors are returned, not logged";

  d = extractRail(dir.path() + "/nothing.osm.pbf");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().msg, "nothing.osm.pbf kann nicht geöffnet werden: Datei nicht gefunden");
}

TEST(ExtractRail, DurationText) {
  struct tc {
    int64_t ms;
    const char* text;
  } cases[] = {{0, "0s"},           {499, "0s"},         {500, "1s"},          {45000, "45s"},
               {59499, "59s"},      {59500, "1m0s"},     {125000, "2m5s"},     {3599499, "59m59s"},
               {3600000, "1h0m0s"}, {3723000, "1h2m3s"}, {90000000, "25h0m0s"}};
  for (const tc& c : cases) EXPECT_EQ(durationText(c.ms), c.text) << c.ms;
}

}  // namespace

namespace {

// Many nodes, so that the block is far longer than its first few kilobytes.
std::vector<pbfw::node> manyNodes(int64_t from, int64_t count) {
  std::vector<pbfw::node> out;
  for (int64_t id = from; id < from + count; ++id) out.push_back({id, id * 1000, -id * 1000});
  return out;
}

TEST(ExtractRail, BlocksWithNodesFirstAndWaysAfterThem) {
  pbfw::tempDir dir;
  // One block: 20000 nodes, then a group of ways. A second block: ways only.
  pbfw::block mixed, ways;
  mixed.dense(manyNodes(1, 20000));
  mixed.ways({{5, {{"railway", "light_rail"}}, {10, 11, 12}}, {6, {{"highway", "path"}}, {1, 2}}});
  ways.ways({{4, rail, {1, 2, 2999}}});
  ASSERT_GT(mixed.bytes().size(), 65536u);
  auto d = extractRail(write(dir, {mixed.bytes(), ways.bytes()}));
  ASSERT_TRUE(d) << d.error().msg;
  ASSERT_EQ(d->Ways.size(), 2u);
  EXPECT_EQ(d->Ways[0].ID, 4);
  EXPECT_EQ(d->Ways[1].ID, 5);
  EXPECT_EQ(d->Ways[1].Kind, kindLightRail);
  EXPECT_EQ(pieceIds(*d), (std::vector<std::vector<int64_t>>{{1, 2, 2999}, {10, 11, 12}}));

  // The same block with a broken way after its nodes fails as a whole.
  pbfw::block broken;
  broken.dense(manyNodes(1, 20000));
  broken.ways({{5, rail, {10, 11}}});
  broken.group(pbfw::msg().sub(3, pbfw::msg().key(8, 2).raw("\x05\x01")));
  auto e = extractRail(write(dir, {broken.bytes(), ways.bytes()}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg, faultAt("PBF: fehlerhafte Protobuf-Daten", {}, 0));
}

TEST(ExtractRail, NodesInAnyOrder) {
  pbfw::tempDir dir;
  auto nodes = manyNodes(1, 200);
  std::vector<pbfw::node> backwards(nodes.rbegin(), nodes.rend()), shuffled;
  for (size_t i = 0; i < nodes.size(); ++i) shuffled.push_back(nodes[(i * 77) % nodes.size()]);
  pbfw::block ways;
  ways.ways({{1, rail, {3, 150, 7, 199, 1, 2}}, {2, rail, {200, 100, 50}}});
  for (auto* order : {&nodes, &backwards, &shuffled}) {
    pbfw::block a, b;
    a.dense({order->begin(), order->begin() + 100});
    b.plain({order->begin() + 100, order->end()});
    auto d = extractRail(write(dir, {a.bytes(), b.bytes(), ways.bytes()}));
    ASSERT_TRUE(d) << d.error().msg;
    EXPECT_EQ(pieceIds(*d), (std::vector<std::vector<int64_t>>{{3, 150, 7, 199, 1, 2}, {200, 100, 50}}));
  }
}

TEST(ExtractRail, NodeIdsCloseTogetherOrFarApart) {
  // However far apart the node ids lie (up to most of the 64-bit range,
  // negative ids included), node indexes follow ascending id and a missing
  // node still splits its way.
  struct tc {
    const char* label;
    std::vector<int64_t> ids;  // ascending; ids[3] is missing from the file
  };
  const tc cases[] = {
      {"neighbours", {1, 2, 3, 4, 5, 6}},
      {"across 2^16", {1, 65535, 65536, 65537, 131072, 1 << 20}},
      {"planet-wide", {7, 1000000007, 4000000003, 9000000001, 12000000000, 12000000001}},
      {"64 bits", {-(int64_t{1} << 62), -5, 0, 3, int64_t{1} << 40, int64_t{1} << 62}},
  };
  pbfw::tempDir dir;
  for (const tc& c : cases) {
    std::vector<pbfw::node> nodes;
    for (size_t i = 0; i < c.ids.size(); ++i)
      if (i != 3) nodes.push_back({c.ids[i], static_cast<int64_t>(i + 1) * 1000, -static_cast<int64_t>(i + 1) * 1000});
    pbfw::block a, b;
    a.dense(nodes);
    const auto& id = c.ids;
    b.ways({{9, rail, {id[5], id[0], id[1], id[3], id[4], id[2]}}});
    auto d = extractRail(write(dir, {a.bytes(), b.bytes()}));
    ASSERT_TRUE(d) << c.label << ": " << d.error().msg;
    EXPECT_EQ(d->Lat, (std::vector<int32_t>{1000, 2000, 3000, 0, 5000, 6000})) << c.label;
    ASSERT_EQ(d->Ways.size(), 2u) << c.label;
    EXPECT_EQ(nodeList(*d, d->Ways[0]), (std::vector<uint32_t>{5, 0, 1})) << c.label;
    EXPECT_EQ(nodeList(*d, d->Ways[1]), (std::vector<uint32_t>{4, 2})) << c.label;
  }
}

}  // namespace

namespace {

void expectSameData(const RailData& a, const RailData& b) {
  EXPECT_EQ(a.Lat, b.Lat);
  EXPECT_EQ(a.Lon, b.Lon);
  ASSERT_EQ(a.Ways.size(), b.Ways.size());
  for (size_t i = 0; i < a.Ways.size(); ++i) {
    const railWay &x = a.Ways[i], &y = b.Ways[i];
    EXPECT_EQ(x.ID, y.ID);
    EXPECT_EQ(x.Kind, y.Kind) << x.ID;
    EXPECT_EQ(a.text(x.Name), b.text(y.Name)) << x.ID;
    EXPECT_EQ(nodeList(a, x), nodeList(b, y)) << x.ID;
  }
}

TEST(ExtractRail, BlocksOfNodesAndWaysAreReadInOneExtraction) {
  pbfw::tempDir dir;
  // Blocks of nodes and then ways, as older writers wrote them, against
  // the same network in blocks of one kind.
  const auto mixedBlocks = pbfw::networkBlocks(40, 20000, true);
  ASSERT_GT(mixedBlocks[0].size(), 65536u);
  auto separate = extractRail(write(dir, pbfw::networkBlocks(40, 20000, false)));
  ASSERT_TRUE(separate) << separate.error().msg;
  ASSERT_EQ(separate->Ways.size(), 40u * 13);

  // The progress, watched from another task while the mixed file is read.
  std::atomic<bool> done{false};
  std::vector<int64_t> seen;
  railProgress = 0;
  std::thread watch([&] {
    for (int64_t last = -1; !done.load();) {
      if (int64_t p = railProgress.load(); p != last) seen.push_back(last = p);
    }
  });
  logCapture log;
  auto mixed = extractRail(write(dir, mixedBlocks));
  done = true;
  watch.join();
  ASSERT_TRUE(mixed) << mixed.error().msg;
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "progress fell back";
  EXPECT_EQ(railProgress.load(), 1000);
  expectSameData(*mixed, *separate);

  size_t found = 0;
  for (const std::string& l : log.lines) found += l.find(" gefunden, lese Koordinaten") != std::string::npos;
  EXPECT_EQ(found, 1u) << "the file is read once";
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "OSM-Daten: 520 Gleisabschnitte mit 1599 Punkten gefunden, lese Koordinaten ...");
}

// How many blocks the first walk only looked into, from its debug line.
int lookedInto(const logCapture& log) {
  static const std::regex re("\\[debug\\] OSM-Daten: Gleise gesucht .* ([0-9]+) nur angesehen");
  for (const std::string& l : log.lines)
    if (std::smatch m; std::regex_match(l, m, re)) return std::stoi(m[1]);
  return -1;
}

TEST(ExtractRail, WhatFollowsTheFirstGroupOfNodes) {
  // A block whose first group is a long run of dense nodes, and something
  // after it; ways 4 (nodes 1, 2) and, where the case has one, 5 (nodes 10,
  // 11) are the rail ways of the file.
  pbfw::block ways;
  ways.ways({{4, rail, {1, 2}}});
  auto nodesThen = [](auto&& after) {
    pbfw::block b;
    b.dense(manyNodes(1, 20000));
    after(b);
    return b;
  };
  const std::string bare = nodesThen([](pbfw::block& b) { b.str("railway"), b.str("rail"); }).bytes();
  // The smallest group with a kept way: one unpacked key, value and two refs.
  pbfw::block smallest = nodesThen([](pbfw::block& b) {
    pbfw::msg w;
    w.varint(2, b.str("railway")).varint(3, b.str("rail")).varint(8, pbfw::zigzag(10)).varint(8, pbfw::zigzag(1));
    b.group(pbfw::msg().sub(3, w));
  });
  ASSERT_EQ(smallest.bytes().size(), bare.size() + 12);

  struct tc {
    const char* label;
    pbfw::block b;
    std::vector<int64_t> ids;  // of the kept ways
    int looked;                // blocks the first walk only looked into
  } cases[] = {
      {"nothing", nodesThen([](pbfw::block&) {}), {4}, 1},
      {"granularity and offsets", nodesThen([](pbfw::block& b) { b.gran(100).offsets(0, 0); }), {4}, 1},
      // The string table is stepped over by its length: looked into as far
      // as the first group, however long the table.
      {"a string table of 150 kB",
       nodesThen([](pbfw::block& b) {
         for (int i = 0; i < 8000; ++i) b.str("Haltestelle " + std::to_string(i));
       }),
       {4},
       1},
      {"the smallest kept way", smallest, {0, 4}, 0},
      {"a group of ways",
       nodesThen([](pbfw::block& b) {
         b.ways({{5, rail, {10, 11}}});
       }),
       {4, 5},
       0},
      {"plain nodes, then ways",
       nodesThen([](pbfw::block& b) {
         b.plain(manyNodes(30000, 2)).ways({{5, rail, {10, 11}}});
       }),
       {4, 5},
       0},
      {"a way in the nodes' group", pbfw::block().denseAndWays(manyNodes(1, 20000), {{5, rail, {10, 11}}}), {4, 5}, 0},
  };
  pbfw::tempDir dir;
  setDebugLogging(true);
  for (tc& c : cases) {
    logCapture log;
    auto d = extractRail(write(dir, {c.b.bytes(), ways.bytes()}));
    ASSERT_TRUE(d) << c.label << ": " << d.error().msg;
    std::vector<int64_t> ids;
    for (const railWay& w : d->Ways) ids.push_back(w.ID);
    EXPECT_EQ(ids, c.ids) << c.label;
    EXPECT_EQ(lookedInto(log), c.looked) << c.label;
  }
  setDebugLogging(false);
}

TEST(ExtractRail, DeclaredSizeThatHidesWaysAfterTheNodes) {
  // A blob whose raw_size says the block ends with its nodes, though ways
  // follow them: a hidden kept way fails the file, other ways do not matter.
  pbfw::block ways;
  ways.ways({{4, rail, {1, 2}}});
  pbfw::tempDir dir;
  for (const pbfw::tags& t : {rail, pbfw::tags{{"railway", "platform"}}}) {
    pbfw::block nodes;
    for (auto& [k, v] : t) nodes.str(k), nodes.str(v);
    pbfw::block both = nodes;
    nodes.dense(manyNodes(1, 20000));
    both.dense(manyNodes(1, 20000)).ways({{5, t, {10, 11}}});
    const std::string declared = nodes.bytes(), real = both.bytes();
    const std::string blobMsg = pbfw::msg().varint(2, declared.size()).bytes(3, pbfw::zlibCompress(real)).out;
    const std::string blob = pbfw::framed(pbfw::msg().bytes(1, "OSMData").varint(3, blobMsg.size()).out, blobMsg);
    auto d = extractRail(dir.write("x.osm.pbf", pbfw::headerBlob() + blob + pbfw::dataBlob(ways.bytes())));
    if (t == rail) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().msg,
                faultAt("PBF: Block mit Gleisen länger als angegeben (raw_size " + std::to_string(declared.size()) +
                            ", entpackt " + std::to_string(real.size()) + " Bytes)",
                        {}, 0));
    } else {
      ASSERT_TRUE(d) << d.error().msg;
      ASSERT_EQ(d->Ways.size(), 1u);
      EXPECT_EQ(pieceIds(*d), (std::vector<std::vector<int64_t>>{{1, 2}}));
    }
  }
}

}  // namespace
