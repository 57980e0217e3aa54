// pbf-shift: the objects of a small drawn file numbered after its largest id,
// per type in id order, the ids only referred to after them; coordinates,
// tags and member roles unchanged; blobs stay zlib or raw; files whose new ids
// would pass 2^63-1, negative ids and damaged blocks are refused, with no
// output left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "rail/pbf_file.h"
#include "rail/pbuf.h"
#include "shift.h"
#include "support/pbf_writer.h"

namespace {

struct member {
  int type;  // 0 node, 1 way, 2 relation
  int64_t id;
  std::string role;
  bool operator==(const member&) const = default;
};

struct relation {
  int64_t id;
  std::vector<member> members;
  bool operator==(const relation&) const = default;
};

// One group with these relations, members delta-coded over all types.
pbfw::msg relationGroup(pbfw::block& b, const std::vector<relation>& rels) {
  pbfw::msg g;
  for (const relation& r : rels) {
    std::vector<uint64_t> roles, ids, types;
    int64_t prev = 0;
    for (const member& m : r.members) {
      roles.push_back(b.str(m.role));
      ids.push_back(pbfw::zigzag(m.id - prev));
      prev = m.id;
      types.push_back(static_cast<uint64_t>(m.type));
    }
    pbfw::msg m;
    m.varint(1, static_cast<uint64_t>(r.id)).repeated(8, roles).repeated(9, ids).repeated(10, types);
    g.sub(4, m);
  }
  return g;
}

// What a file holds, as read back through the relay's reader (nodes, ways)
// and field by field (relations).
struct contents {
  std::vector<std::tuple<int64_t, int32_t, int32_t>> nodes;
  std::vector<std::pair<int64_t, std::vector<int64_t>>> ways;
  std::vector<std::vector<std::string>> wayTags;
  std::vector<relation> relations;
  std::vector<bool> zlib;  // per data blob
};

contents read(const std::string& path) {
  contents c;
  auto src = rail::fileSource::open(path);
  EXPECT_TRUE(src.has_value());
  if (!src) return c;
  rail::pbfBlob blob;
  std::vector<char> buf;
  for (;;) {
    auto n = rail::readBlob(**src, blob);
    EXPECT_TRUE(n.has_value()) << n.error().msg;
    if (!n || *n == 0) break;
    if (blob.kind != "OSMData") continue;
    c.zlib.push_back(blob.zlib);
    auto bytes = blob.decode(buf);
    EXPECT_TRUE(bytes.has_value());
    auto b = rail::parseBlock(*bytes);
    EXPECT_TRUE(b.has_value());
    EXPECT_TRUE(b->nodes([&](int64_t id, int32_t lat, int32_t lon) { c.nodes.emplace_back(id, lat, lon); }));
    EXPECT_TRUE(b->ways([&](int64_t id, auto keys, auto vals, auto refs) {
      c.ways.emplace_back(id, std::vector<int64_t>(refs.begin(), refs.end()));
      std::vector<std::string> t;
      for (size_t i = 0; i < keys.size(); ++i) t.push_back(b->strings[keys[i]] + "=" + b->strings[vals[i]]);
      c.wayTags.push_back(t);
    }));
    for (std::string_view g : b->groups) {
      rail::pbuf gp(g);
      while (gp.next()) {
        if (gp.field() != 4) {
          gp.skip();
          continue;
        }
        rail::pbuf r(gp.bytes());
        relation rel{};
        std::vector<uint64_t> roles, types;
        std::vector<int64_t> ids;
        int64_t acc = 0;
        while (r.next()) {
          switch (r.field()) {
            case 1: rel.id = static_cast<int64_t>(r.varint()); break;
            case 8: r.packed([&](uint64_t v) { roles.push_back(v); }); break;
            case 9: r.packed([&](uint64_t v) { ids.push_back(acc += rail::zigzag(v)); }); break;
            case 10: r.packed([&](uint64_t v) { types.push_back(v); }); break;
            default: r.skip();
          }
        }
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(ids.size(), types.size());
        for (size_t i = 0; i < ids.size() && i < types.size() && i < roles.size(); ++i)
          rel.members.push_back({static_cast<int>(types[i]), ids[i], b->strings[roles[i]]});
        c.relations.push_back(rel);
      }
    }
  }
  return c;
}

// The drawn file: dense nodes 1-3 (tagged), plain nodes 4 and 7, ways 1, 5
// and 6 (one with unpacked refs), relations 2 and 3 whose members include
// nodes, ways and relations that are not in the file. One blob raw.
std::string drawnFile() {
  pbfw::block nodes;
  nodes.dense({{1, 100, 200, {{"railway", "signal"}}}, {2, 110, 210}, {3, 120, 220}})
      .plain({{4, 130, 230}, {7, 140, 240}});
  pbfw::block ways;
  ways.ways({{1, {{"railway", "rail"}}, {1, 2, 3}}, {5, {{"railway", "tram"}}, {3, 4, 7, 3}}})
      .ways({{6, {{"name", "Abzweig"}}, {7, 2}}}, false);
  pbfw::block rels;
  rels.group(relationGroup(
      rels,
      {{2,
        {{0, 2, "stop"}, {1, 5, ""}, {1, 40, "gone"}, {0, 9, "gone"}, {2, 3, "sub"}, {2, 8, "gone"}, {1, 30, "gone"}}},
       {3, {{1, 6, ""}, {1, 40, "again"}}}}));
  return pbfw::headerBlob() + pbfw::dataBlob(nodes.bytes()) + pbfw::dataBlob(ways.bytes(), false) +
         pbfw::dataBlob(rels.bytes());
}

TEST(PbfShift, NumbersEachTypeAfterTheLargestIdInIdOrder) {
  pbfw::tempDir dir;
  const std::string in = dir.write("in.osm.pbf", drawnFile());
  const contents before = read(in);

  struct tcase {
    int64_t next;      // asked for; 0: one past the largest id
    int64_t expected;  // the first new id
  };
  for (const tcase& t : {tcase{0, 8}, tcase{1000, 1000}}) {
    SCOPED_TRACE(t.next);
    const std::string out = dir.path() + "/out.osm.pbf";
    auto r = pbfshift::shiftFile(in, out, {.next = t.next, .threads = 2});
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    const int64_t n = t.expected;
    EXPECT_EQ(r->next, n);
    EXPECT_EQ(r->nodes, 5);
    EXPECT_EQ(r->ways, 3);
    EXPECT_EQ(r->relations, 2);

    const contents c = read(out);
    // Nodes 1 2 3 4 7 in order; node 9 is only a member: after them.
    const std::vector<std::tuple<int64_t, int32_t, int32_t>> nodes = {
        {n, 100, 200}, {n + 1, 110, 210}, {n + 2, 120, 220}, {n + 3, 130, 230}, {n + 4, 140, 240}};
    EXPECT_EQ(c.nodes, nodes);
    // Ways 1 5 6; way refs renumbered as the nodes, unpacked ones too.
    const std::vector<std::pair<int64_t, std::vector<int64_t>>> ways = {
        {n, {n, n + 1, n + 2}}, {n + 1, {n + 2, n + 3, n + 4, n + 2}}, {n + 2, {n + 4, n + 1}}};
    EXPECT_EQ(c.ways, ways);
    EXPECT_EQ(c.wayTags, before.wayTags);
    // Relations 2 3; the missing ways 30 and 40 follow the three ways in id
    // order (30 before 40 though 40 comes first), node 9 the five nodes,
    // relation 8 the two relations.
    const std::vector<relation> rels = {{n,
                                         {{0, n + 1, "stop"},
                                          {1, n + 1, ""},
                                          {1, n + 4, "gone"},
                                          {0, n + 5, "gone"},
                                          {2, n + 1, "sub"},
                                          {2, n + 2, "gone"},
                                          {1, n + 3, "gone"}}},
                                        {n + 1, {{1, n + 2, ""}, {1, n + 4, "again"}}}};
    EXPECT_EQ(c.relations, rels);
    EXPECT_EQ(c.zlib, before.zlib);
    EXPECT_EQ(c.zlib, (std::vector<bool>{true, false, true}));
  }
}

// A file whose ids run densely from 1 gets NEXT - 1 added to every id, and
// doing it twice is the same as once with the sum.
TEST(PbfShift, DenseIdsAreShifted) {
  pbfw::tempDir dir;
  std::vector<pbfw::node> ns;
  for (int64_t i = 1; i <= 300; ++i) ns.push_back({i, i * 10, -i * 10});
  pbfw::block b;
  b.dense(ns).ways({{1, {{"railway", "rail"}}, {1, 150, 300}}, {2, {}, {300, 299}}});
  const std::string in = dir.write("in.osm.pbf", pbfw::headerBlob() + pbfw::dataBlob(b.bytes()));
  const std::string once = dir.path() + "/once.osm.pbf", twice = dir.path() + "/twice.osm.pbf";
  ASSERT_TRUE(pbfshift::shiftFile(in, once, {}).has_value());
  ASSERT_TRUE(pbfshift::shiftFile(once, twice, {}).has_value());
  const contents c = read(twice);
  ASSERT_EQ(c.nodes.size(), 300u);
  for (int64_t i = 1; i <= 300; ++i)
    EXPECT_EQ(c.nodes[i - 1], std::make_tuple(i + 600, int32_t(i * 10), int32_t(-i * 10)));
  const std::vector<std::pair<int64_t, std::vector<int64_t>>> ways = {{601, {601, 750, 900}}, {602, {900, 899}}};
  EXPECT_EQ(c.ways, ways);
}

TEST(PbfShift, Refusals) {
  constexpr int64_t top = std::numeric_limits<int64_t>::max();
  auto nodesAt = [](std::vector<pbfw::node> ns) {
    pbfw::block b;
    b.dense(ns);
    return pbfw::headerBlob() + pbfw::dataBlob(b.bytes());
  };
  struct tcase {
    const char* name;
    std::string file;
    int64_t next;
    const char* message;  // a part of the German message
  };
  const tcase cases[] = {
      {"largest id at the top", nodesAt({{top - 1, 0, 0}, {top, 0, 0}}), 0, "gingen über 2^63−1 hinaus"},
      {"new ids past the top", nodesAt({{top - 2, 0, 0}, {top - 1, 0, 0}}), 0,
       "2 Knoten-IDs ab 9223372036854775807 gingen über 2^63−1 hinaus"},
      {"next asked too high", nodesAt({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}), top - 1, "3 Knoten-IDs ab"},
      {"negative id", nodesAt({{-5, 0, 0}, {1, 0, 0}}), 0, "negative ID -5"},
      {"damaged block", pbfw::headerBlob() + pbfw::dataBlob(std::string("\x12\x05\x12\x03\x0a\xff", 6)), 0,
       "fehlerhafte Protobuf-Daten"},
  };
  for (const tcase& t : cases) {
    SCOPED_TRACE(t.name);
    pbfw::tempDir dir;
    const std::string in = dir.write("in.osm.pbf", t.file);
    const std::string out = dir.path() + "/out.osm.pbf";
    auto r = pbfshift::shiftFile(in, out, {.next = t.next});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().msg.find(t.message), std::string::npos) << r.error().msg;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // The largest id just below: the last new id is 2^63-1 itself.
  pbfw::tempDir dir;
  const std::string in = dir.write("in.osm.pbf", nodesAt({{top - 3, 0, 0}, {top - 2, 0, 0}}));
  auto r = pbfshift::shiftFile(in, dir.path() + "/out.osm.pbf", {});
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_EQ(std::get<0>(read(dir.path() + "/out.osm.pbf").nodes.back()), top);
}

}  // namespace
