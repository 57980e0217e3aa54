// Primitive blocks: string table and scaling, dense and plain nodes with their
// coordinate conversion, ways with delta-coded refs.
#include <gtest/gtest.h>

#include "rail/pbf_block.h"
#include "support/pbf_writer.h"

using namespace rail;

namespace {

// One node as the callback delivered it. The defaulted equality lets a test compare whole vectors,
// so order and count are checked along with the values.
struct gotNode {
  int64_t id;
  int32_t lat, lon;
  bool operator==(const gotNode&) const = default;
};

// One way with its own copies of the tag indices and refs. keys and vals hold positions in the
// block's string table, and entry i of one belongs to entry i of the other.
struct gotWay {
  int64_t id;
  std::vector<uint32_t> keys, vals;
  std::vector<int64_t> refs;
  bool operator==(const gotWay&) const = default;
};

// Parses a block and appends its nodes to out, returning "" on success or the message of whichever
// step failed. Nodes delivered before a failure stay in out, which the tests for malformed input
// rely on. out is not cleared here, so a caller that reuses it must do that.
std::string nodesOf(const std::string& bytes, std::vector<gotNode>& out) {
  auto b = parseBlock(bytes);
  if (!b) return b.error().msg;
  auto r = b->nodes([&](int64_t id, int32_t lat, int32_t lon) { out.push_back({id, lat, lon}); });
  return r ? "" : r.error().msg;
}

std::string waysOf(const std::string& bytes, std::vector<gotWay>& out) {
  auto b = parseBlock(bytes);
  if (!b) return b.error().msg;
  auto r =
      b->ways([&](int64_t id, std::span<const uint32_t> k, std::span<const uint32_t> v, std::span<const int64_t> refs) {
        // The spans are only views, so their elements are copied into vectors that remain valid
        // after the callback returns.
        out.push_back({id, {k.begin(), k.end()}, {v.begin(), v.end()}, {refs.begin(), refs.end()}});
      });
  return r ? "" : r.error().msg;
}

TEST(ParseBlock, StringTableAndScaling) {
  pbfw::msg st1, st2;
  st1.bytes(1, "").bytes(1, "railway").varint(2, 9);  // an unknown field inside the table is skipped
  st2.bytes(1, "rail");
  // The groups come before fields 17, 19 and 20, so the scaling has to be picked up wherever it
  // stands in the block. The -5 is written as a plain 64-bit two's complement varint, not zigzag.
  std::string bytes = pbfw::msg()
                          .sub(1, st1)
                          .bytes(2, "g1")
                          .varint(18, 1000)  // date_granularity: skipped
                          .sub(1, st2)
                          .bytes(2, "g2")
                          .varint(17, 1000)
                          .varint(19, uint64_t(-5))
                          .varint(20, 7)
                          .out;
  pbfBlock b;
  {
    std::string copy = bytes;
    ASSERT_TRUE(parseBlock(copy, b));
    // Overwriting the input while b lives on would turn any string that still pointed into it to
    // X.
    std::fill(copy.begin(), copy.end(), 'X');
  }
  EXPECT_EQ(b.strings, (std::vector<std::string>{"", "railway", "rail"})) << "copied, and a second table appends";
  EXPECT_EQ(b.gran, 1000);
  EXPECT_EQ(b.latOff, -5);
  EXPECT_EQ(b.lonOff, 7);

  // Parsed again from bytes, which outlives the checks below; the groups from the first parse
  // pointed into the copy that is now gone.
  ASSERT_TRUE(parseBlock(bytes, b));
  ASSERT_EQ(b.groups.size(), 2u);
  EXPECT_EQ(b.groups[0], "g1");
  EXPECT_EQ(b.groups[1].data(), bytes.data() + bytes.find("g2")) << "groups are views into the block";

  // The input is a temporary that ends with this statement, so only scaling and strings, not the
  // groups, may be looked at afterwards.
  ASSERT_TRUE(parseBlock(pbfw::msg().bytes(2, "g").out, b));
  EXPECT_EQ(b.gran, 100) << "defaults are restored when the block is reused";
  EXPECT_EQ(b.latOff, 0);
  EXPECT_TRUE(b.strings.empty());

  // Three malformed blocks: a table entry with wire type 7, which protobuf does not define; a
  // group announcing 5 bytes with 1 present; and a table string announcing 9 bytes with 2 present.
  // The last literal is split because "\x09ab" would read a and b as further hex digits.
  for (std::string bad : {pbfw::msg().sub(1, pbfw::msg().key(1, 7)).out, pbfw::msg().key(2, 2).raw("\x05g").out,
                          pbfw::msg()
                              .sub(1, pbfw::msg().key(1, 2).raw("\x09"
                                                                "ab"))
                              .out}) {
    auto r = parseBlock(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "PBF: fehlerhafte Protobuf-Daten");
    // Read for its nodes alone, the block is refused alike.
    pbfBlock n;
    auto rn = parseBlockNodes(bad, n);
    ASSERT_FALSE(rn);
    EXPECT_EQ(rn.error().msg, "PBF: fehlerhafte Protobuf-Daten");
  }

  // For its nodes alone: the same groups and scaling, no strings kept.
  pbfBlock n;
  ASSERT_TRUE(parseBlockNodes(bytes, n));
  EXPECT_TRUE(n.strings.empty());
  ASSERT_TRUE(parseBlock(bytes, b));
  EXPECT_EQ(n.groups, b.groups);
  EXPECT_EQ(std::tie(n.gran, n.latOff, n.lonOff), std::tie(b.gran, b.latOff, b.lonOff));
}

// The expected values follow (offset + granularity * stored) / 100, from nanodegrees to units of
// 1e-7 degree. With granularity 100 and offset 1000, a stored 5 gives 1500 / 100 = 15. At the
// world corners the product reaches 1.8e11, beyond 32 bits, though the result fits int32_t.
TEST(Nodes, CoordinateConversion) {
  struct tc {
    const char* what;
    std::optional<int64_t> gran, latOff, lonOff;
    int64_t lat, lon;
    int32_t wantLat, wantLon;
  } cases[] = {
      {"defaults: stored values are 1e-7 degree", {}, {}, {}, 525000000, -1278000, 525000000, -1278000},
      {"granularity 1 truncates toward zero", 1, {}, {}, 150, -150, 1, -1},
      {"granularity 1000", 1000, {}, {}, 52500, -1278, 525000, -12780},
      {"offsets in nanodegrees", 100, 1000, -1000, 5, 5, 15, -5},
      {"world corners", 100, {}, {}, 900000000, -1800000000, 900000000, -1800000000},
  };
  for (const tc& c : cases) {
    for (bool dense : {true, false}) {
      pbfw::block b;
      if (c.gran) b.gran(*c.gran);
      // lonOff is dereferenced on the strength of latOff alone, so a case must set both offsets or
      // neither.
      if (c.latOff) b.offsets(*c.latOff, *c.lonOff);
      if (dense)
        b.dense({{42, c.lat, c.lon}});
      else
        b.plain({{42, c.lat, c.lon}});
      std::vector<gotNode> got;
      ASSERT_EQ(nodesOf(b.bytes(), got), "") << c.what;
      EXPECT_EQ(got, (std::vector<gotNode>{{42, c.wantLat, c.wantLon}})) << c.what << (dense ? " (dense)" : " (plain)");
    }
  }
}

TEST(Nodes, DenseDeltasRestartPerMessageAndPlainNodesAreNotDeltaCoded) {
  // Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3. It is applied here because repeated() is given the raw
  // unsigned values.
  auto zz = [](std::initializer_list<int64_t> vs) {
    std::vector<uint64_t> out;
    for (int64_t v : vs) out.push_back(pbfw::zigzag(v));
    return out;
  };
  pbfw::msg dense;
  // The ids add up to 10, 15, 12, the latitudes to 100, 101, 102 and the longitudes to -100, -101,
  // -101. If the sums ran on into dense2, its node would come out as 19, 105, -97 instead of 7, 3,
  // 4.
  dense.repeated(1, zz({10, 5, -3})).repeated(8, zz({100, 1, 1})).repeated(9, zz({-100, -1, 0}));
  pbfw::msg dense2;  // unpacked encoding, its own accumulators
  dense2.repeated(1, zz({7}), false).repeated(8, zz({3}), false).repeated(9, zz({4}), false);
  pbfw::msg plain;
  plain.sub(1, pbfw::msg().sint(1, 20).sint(8, -50).sint(9, 60).bytes(2, "\x01"));
  plain.sub(1, pbfw::msg().sint(1, 21));  // absent coordinates count as 0
  pbfw::block b;
  b.group(pbfw::msg().sub(2, dense).sub(2, dense2));
  b.group(plain);
  b.relations();
  std::vector<gotNode> got;
  ASSERT_EQ(nodesOf(b.bytes(), got), "");
  EXPECT_EQ(got, (std::vector<gotNode>{
                     {10, 100, -100}, {15, 101, -101}, {12, 102, -101}, {7, 3, 4}, {20, -50, 60}, {21, 0, 0}}));

  pbfw::block rel;
  rel.relations();
  got.clear();
  std::vector<gotWay> ways;
  EXPECT_EQ(nodesOf(rel.bytes(), got), "");
  EXPECT_EQ(waysOf(rel.bytes(), ways), "");
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(ways.empty());
}

TEST(Nodes, DenseArraysOfUnequalLengthAreMalformed) {
  pbfw::msg first;
  // The arrays hold raw zigzag values, so 2 stands for id 1.
  first.repeated(1, {2}).repeated(8, {0}).repeated(9, {0});
  pbfw::msg bad;
  // Two latitudes face three ids. The first two entries are complete in all three arrays, yet no
  // node of this message may be delivered.
  bad.repeated(1, {2, 2, 2}).repeated(8, {0, 0}).repeated(9, {0, 0, 0});
  pbfw::block b;
  b.group(pbfw::msg().sub(2, first).sub(2, bad));
  std::vector<gotNode> got;
  EXPECT_EQ(nodesOf(b.bytes(), got), "PBF: fehlerhafte Protobuf-Daten");
  EXPECT_EQ(got, (std::vector<gotNode>{{1, 0, 0}})) << "nodes before the fault stand";
}

// Dense nodes in every encoding a writer may choose give the same nodes:
// each array one packed run in any order and among other fields (read side by
// side), unpacked, or split into runs (read into arrays first); and a fault
// in any of the three runs gives no node of that message.
TEST(Nodes, DenseEncodingsAgreeAndFaultsGiveNoNodeOfTheMessage) {
  std::vector<uint64_t> ids, lats, lons;
  std::vector<gotNode> want;
  int64_t id = 0, lat = 0, lon = 0;
  for (int64_t i = 0; i < 300; ++i) {
    // Ids mix steps of 1 to 3 with jumps of 1000003, so their varints differ in length, and
    // latitude deltas alternate in sign. The sums stay within int32_t: the last longitude is
    // -403693350.
    const int64_t di = i % 7 == 0 ? 1000003 : 1 + i % 3, dla = (i % 2 ? -1 : 1) * i * i * 37, dlo = -i * 9001 + 5;
    ids.push_back(pbfw::zigzag(di)), lats.push_back(pbfw::zigzag(dla)), lons.push_back(pbfw::zigzag(dlo));
    id += di, lat += dla, lon += dlo;
    want.push_back({id, static_cast<int32_t>(lat), static_cast<int32_t>(lon)});
  }
  // Writes one field as two packed runs, of 100 and 200 values. Protobuf treats them as one array,
  // so the deltas must carry on across the seam.
  auto split = [](uint64_t f, const std::vector<uint64_t>& v) {
    return pbfw::msg()
        .repeated(f, std::vector<uint64_t>(v.begin(), v.begin() + 100))
        .repeated(f, std::vector<uint64_t>(v.begin() + 100, v.end()));
  };
  const pbfw::msg forms[] = {
      pbfw::msg().repeated(1, ids).repeated(8, lats).repeated(9, lons),
      pbfw::msg().repeated(9, lons).bytes(5, "info").repeated(8, lats).repeated(10, {1, 2, 0}).repeated(1, ids),
      pbfw::msg().repeated(1, ids, false).repeated(8, lats, false).repeated(9, lons, false),
      pbfw::msg().raw(split(1, ids).out).raw(split(8, lats).out).raw(split(9, lons).out),
  };
  for (size_t i = 0; i < std::size(forms); ++i) {
    pbfw::block b;
    b.group(pbfw::msg().sub(2, forms[i]));
    std::vector<gotNode> got;
    EXPECT_EQ(nodesOf(b.bytes(), got), "") << "form " << i;
    EXPECT_EQ(got, want) << "form " << i;
  }
  std::string cut = pbfw::msg().repeated(8, lats).out;
  // Setting the top bit marks the last byte as continued, while the length prefix still ends the
  // run there.
  cut.back() = static_cast<char>(cut.back() | 0x80);  // the last latitude runs off the end of its run
  // The other two faults are a longitude array one entry short, and an id of eleven bytes where a
  // varint may have at most ten.
  const std::string faulty[] = {
      pbfw::msg().repeated(1, ids).raw(cut).repeated(9, lons).out,
      pbfw::msg()
          .repeated(1, ids)
          .repeated(8, lats)
          .repeated(9, std::vector<uint64_t>(lons.begin(), lons.end() - 1))
          .out,
      pbfw::msg().bytes(1, std::string(10, '\x80') + "\x01").repeated(8, {0}).repeated(9, {0}).out,
  };
  for (size_t i = 0; i < std::size(faulty); ++i) {
    pbfw::block b;
    // A sound message goes first and yields node 1, 2, 3. It must survive, while the 299 nodes
    // that precede the cut latitude must not appear.
    b.group(pbfw::msg()
                .sub(2, pbfw::msg().repeated(1, {2}).repeated(8, {4}).repeated(9, {6}))
                .sub(2, pbfw::msg().raw(faulty[i])));
    std::vector<gotNode> got;
    EXPECT_EQ(nodesOf(b.bytes(), got), "PBF: fehlerhafte Protobuf-Daten") << "fault " << i;
    EXPECT_EQ(got, (std::vector<gotNode>{{1, 2, 3}})) << "fault " << i;
  }
}

TEST(Ways, RefsKeysAndIds) {
  pbfw::block b;
  // The refs give deltas 100, -1, 51 and 0, covering a step back and a repeated ref. The expected
  // tag indices start at 1: railway, rail, name and Nord are 1 to 4.
  b.ways({{7, {{"railway", "rail"}, {"name", "Nord"}}, {100, 99, 150, 150}}, {8, {}, {5}}});
  std::vector<gotWay> packed, unpacked;
  ASSERT_EQ(waysOf(b.bytes(), packed), "");
  EXPECT_EQ(packed, (std::vector<gotWay>{{7, {1, 3}, {2, 4}, {100, 99, 150, 150}}, {8, {}, {}, {5}}}))
      << "refs restart their deltas for each way; a way without tags has empty keys";

  pbfw::block u;
  u.ways({{7, {{"railway", "rail"}, {"name", "Nord"}}, {100, 99, 150, 150}}, {8, {}, {5}}}, false);
  ASSERT_EQ(waysOf(u.bytes(), unpacked), "");
  EXPECT_EQ(unpacked, packed);

  // The way id is a plain int64 (not zigzag); keys keep their low 32 bits.
  pbfw::msg w;
  // 2^32 + 5 does not fit 32 bits and comes out as key 5. The way has no refs field, which gives
  // an empty list and no error.
  w.varint(1, uint64_t(-3)).repeated(2, {(uint64_t{1} << 32) + 5}).repeated(3, {6}).bytes(4, "info").varint(9, 1);
  pbfw::block raw;
  raw.group(pbfw::msg().sub(3, w).sub(1, pbfw::msg().sint(1, 1)));
  std::vector<gotWay> got;
  ASSERT_EQ(waysOf(raw.bytes(), got), "");
  EXPECT_EQ(got, (std::vector<gotWay>{{-3, {5}, {6}, {}}})) << "nodes in the group are skipped";

  pbfw::block bad;
  bad.ways({{1, {}, {1, 2}}});
  // The refs run announces 3 bytes but only one follows, so way 2 is never delivered.
  bad.group(pbfw::msg().sub(3, pbfw::msg().varint(1, 2).key(8, 2).raw("\x03\x02")));
  got.clear();
  EXPECT_EQ(waysOf(bad.bytes(), got), "PBF: fehlerhafte Protobuf-Daten");
  EXPECT_EQ(got.size(), 1u) << "the way before the fault stands";
}

}  // namespace
