// "/rail" and "/rail/info": the answers byte for byte, the error answers in
// their order, and the box against a brute-force reading of the grid rule.
#include "web/rail_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>

#include "rail/loader.h"
#include "rail/extract.h"
#include "rail/pbf_file.h"
#include "support/pbf_writer.h"
#include "support/raw_client.h"
#include "web/routes.h"
#include "web/server.h"

namespace web {
namespace {

using namespace rail;

class RailRoutes : public ::testing::Test {
 protected:
  void TearDown() override {
    resetRailStatus();
    railProgress = 0;
  }

  static void publish(RailData d) {
    auto data = std::make_shared<const RailData>(std::move(d));
    publishRail(data, std::make_shared<const RailGrid>(buildGrid(*data)));
  }

  static Response rail(const std::string& query) {
    auto r = settle(handleRail(Request{"GET", "/rail", query, ""}));
    r.body = r.bodyText();  // kept answers come as a shared body
    r.sharedBody.reset();
    return r;
  }
  static std::string info() { return handleRailInfo(Request{"POST", "/rail/info", "", ""}).body; }
};

std::string header(const Response& r, const std::string& name) {
  for (auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// One tram piece 4242 over nodes 17, 18, 19 (nodes 0..16 lie far away).
RailData tramPiece() {
  RailData d;
  d.Lat.assign(20, -400000000);
  d.Lon.assign(20, -400000000);
  d.Lat[17] = 525000000, d.Lon[17] = 134000000;
  d.Lat[18] = 525001000, d.Lon[18] = 134002000;
  d.Lat[19] = 525002000, d.Lon[19] = 134004000;
  railWay w;
  w.ID = 4242, w.Kind = 4, w.MaxSpeed = 50;
  railBuilder(d).add(w, {17, 18, 19});
  return d;
}

TEST_F(RailRoutes, AnswersTheWayWithItsNodesByteForByte) {
  publish(tramPiece());
  auto r = rail("bbox=13.39,52.49,13.41,52.51");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"w\":[[4242,4,0,0,0,50,\"\",\"\",\"\",\"\",[17,18,19]]],"
            "\"n\":[[17,525000000,134000000],[18,525001000,134002000],[19,525002000,134004000]]}");
}

TEST_F(RailRoutes, WritesAttributesAndEscapedTexts) {
  RailData d;
  d.Lat = {10, 20};
  d.Lon = {30, 40};
  railWay w;
  w.ID = -5, w.Kind = 5, w.Life = 6, w.Flags = 3, w.Service = 4, w.MaxSpeed = 999;
  railBuilder(d).add(w, {1, 0, 1}, "Zahnradbahn \"Drachenfels\"\\", "R\n1", "\x01", "tourism");
  publish(d);
  auto r = rail("bbox=0,0,0.01,0.01");
  EXPECT_EQ(r.body,
            "{\"w\":[[-5,5,6,3,4,999,\"Zahnradbahn \\\"Drachenfels\\\"\\\\\",\"R\\n1\",\"\\u0001\",\"tourism\","
            "[1,0,1]]],\"n\":[[1,20,40],[0,10,30]]}");
}

// Names and refs are OSM's texts as stored, valid UTF-8 or not; the answer
// writes U+FFFD for each broken sequence, so a strict JSON reader takes it.
TEST_F(RailRoutes, BrokenUtf8InTextsBecomesReplacementCharacters) {
  RailData d;
  d.Lat = {10, 20};
  d.Lon = {30, 40};
  railBuilder build(d);
  build.add({.ID = 1}, {0, 1}, "K\xF6ln Hbf \xE2\x82", "\xC0\xAF\xED\xA0\x80", "\x80\xBF", "Gleis\xF4\x90\x80\x80");
  build.add({.ID = 2}, {1, 0}, "Köln–Bonn", "S 1", "", "");
  publish(d);
  auto r = rail("bbox=0,0,0.01,0.01");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"w\":[[1,0,0,0,0,0,\"K\xEF\xBF\xBDln Hbf \xEF\xBF\xBD\","
            "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xEF\xBF\xBD\","
            "\"Gleis\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",[0,1]],"
            "[2,0,0,0,0,0,\"Köln–Bonn\",\"S 1\",\"\",\"\",[1,0]]],\"n\":[[0,10,30],[1,20,40]]}");
  nlohmann::json j;
  EXPECT_NO_THROW(j = nlohmann::json::parse(r.body));
}

// The same through extraction: a file whose way carries ISO 8859-1 and cut
// off texts answers with valid JSON.
TEST_F(RailRoutes, BrokenUtf8FromAnExtractedFile) {
  pbfw::tempDir dir;
  pbfw::block nodes, ways;
  nodes.dense({{1, 500000000, 80000000}, {2, 500001000, 80001000}});
  ways.ways({{77,
              {{"railway", "rail"},
               {"name", "M\xFCnchen\xE2\x80"},
               {"ref",
                "\xFF"
                "5"}},
              {1, 2}}});
  std::string path =
      dir.write("x.osm.pbf", pbfw::headerBlob() + pbfw::dataBlob(nodes.bytes()) + pbfw::dataBlob(ways.bytes()));
  auto d = extractRail(path);
  ASSERT_TRUE(d) << d.error().msg;
  publish(std::move(*d));
  auto r = rail("bbox=8,50,8.01,50.01");
  ASSERT_EQ(r.status, 200);
  nlohmann::json j;
  ASSERT_NO_THROW(j = nlohmann::json::parse(r.body)) << r.body;
  ASSERT_EQ(j["w"].size(), 1u);
  EXPECT_EQ(j["w"][0][6], "M\xEF\xBF\xBDnchen\xEF\xBF\xBD");
  EXPECT_EQ(j["w"][0][7],
            "\xEF\xBF\xBD"
            "5");
}

TEST_F(RailRoutes, WritesEveryCoordinateDigitForDigit) {
  // One long way from a node at the origin's cell to coordinates of every
  // length and sign; it is found through the first node's cell, and every
  // number must read as its decimal form.
  const std::vector<std::pair<int32_t, int32_t>> coords = {{10, 30},
                                                           {0, 0},
                                                           {-1, 1},
                                                           {9, -9},
                                                           {10, -10},
                                                           {99, 100},
                                                           {-99, -100},
                                                           {12345, -67890},
                                                           {900000000, 1800000000},
                                                           {-900000000, -1800000000},
                                                           {999999999, -999999999},
                                                           {1000000000, 2147483647},
                                                           {-2147483647 - 1, 1000000001},
                                                           {394011000, -765612345}};
  RailData d;
  std::vector<uint32_t> nodes;
  for (auto [lat, lon] : coords) {
    nodes.push_back(static_cast<uint32_t>(d.Lat.size()));
    d.Lat.push_back(lat);
    d.Lon.push_back(lon);
  }
  railWay w;
  w.ID = INT64_MIN, w.MaxSpeed = 65535;
  railBuilder(d).add(w, nodes);
  publish(d);
  std::string want = "{\"w\":[[" + std::to_string(INT64_MIN) + ",0,0,0,0,65535,\"\",\"\",\"\",\"\",[";
  for (size_t i = 0; i < nodes.size(); ++i) want += (i ? "," : "") + std::to_string(nodes[i]);
  want += "]]],\"n\":[";
  for (size_t i = 0; i < coords.size(); ++i)
    want += (i ? ",[" : "[") + std::to_string(i) + "," + std::to_string(coords[i].first) + "," +
            std::to_string(coords[i].second) + "]";
  want += "]}";
  EXPECT_EQ(rail("bbox=0,0,0.001,0.001").body, want);
}

TEST_F(RailRoutes, AnswersFollowTheirCellsAndTheDataNow) {
  // Boxes over the same cells share one answer; after new data is published
  // (possibly at the old one's address) the same box answers from it.
  publish(tramPiece());
  const std::string first = rail("bbox=13.39,52.49,13.41,52.51").body;
  EXPECT_EQ(rail("bbox=13.395,52.495,13.4199,52.5199").body, first);
  EXPECT_EQ(rail("bbox=13.39,52.49,13.41,52.51").body, first);
  EXPECT_EQ(rail("bbox=13.38,52.48,13.385,52.485").body, "{\"w\":[],\"n\":[]}");  // other cells, other answer

  for (int64_t id : {4243, 4244, 4245}) {
    RailData d = tramPiece();
    d.Ways[0].ID = id;
    publish(std::move(d));
    const std::string body = rail("bbox=13.39,52.49,13.41,52.51").body;
    EXPECT_EQ(body.substr(0, 12), "{\"w\":[[" + std::to_string(id) + ",") << body;
    EXPECT_EQ(body.substr(12), first.substr(12));
  }
}

TEST_F(RailRoutes, ErrorAnswersInTheirOrder) {
  struct Case {
    const char* query;
    int status;
    const char* body;
  } cases[] = {
      {"", 400, "bbox=west,süd,ost,nord erwartet\n"},
      {"bbox=", 400, "bbox=west,süd,ost,nord erwartet\n"},
      {"bbox=8.5,50.1,8.52", 400, "bbox=west,süd,ost,nord erwartet\n"},
      {"bbox=8.5,50.1,8.52,50.2,1", 400, "bbox=west,süd,ost,nord erwartet\n"},
      {"bbox=8.5,50.1,8.52,x", 400, "bbox ungültig\n"},
      {"bbox=8.5,x,8.52,50.2,1", 400, "bbox=west,süd,ost,nord erwartet\n"},  // count first
      {"bbox=8.5,%2B50.1,8.52,50.2e0", 200, nullptr},                        // %2B: a plus sign
      {"bbox=8.5,+50.1,8.52,50.2", 400, "bbox ungültig\n"},                  // a bare + decodes to a blank
      {"bbox=8.5,%2050.1,8.52,50.2", 400, "bbox ungültig\n"},                // a blank after a comma
      {"bbox=8.5,50.1,8.52,50.2%20", 400, "bbox ungültig\n"},
      {"bbox=8.5,,8.52,50.2", 400, "bbox ungültig\n"},
      {"bbox=8.5,50.1,8.52,+-50.2", 400, "bbox ungültig\n"},
      {"bbox=inf,50.1,inf,50.2", 400, "bbox ungültig\n"},
      {"bbox=8.5,nan,8.52,nan", 400, "bbox ungültig\n"},
      {"bbox=-infinity,50.1,8.52,50.2", 400, "bbox ungültig\n"},
      {"bbox=8.5,50.1,8.52,1e999", 400, "bbox ungültig\n"},
      {"bbox=0x10,50.1,8.52,50.2", 400, "bbox ungültig\n"},
      {"bbox=0,0,0.3,0.3", 200, nullptr},
      {"bbox=8.0,50.0,8.3,50.1", 400, "bbox zu groß (max. 0,3°)\n"},  // 8.3 - 8.0 = 0.3000000000000007
      {"bbox=8.5,50.1,8.4,50.2", 400, "bbox zu groß (max. 0,3°)\n"},  // west > east
      {"bbox=8.5,50.2,8.6,50.1", 400, "bbox zu groß (max. 0,3°)\n"},  // south > north
      {"bbox=8.5,50.0,8.6,50.31", 400, "bbox zu groß (max. 0,3°)\n"},
      {"bbox=1e300,1e300,1e300,1e300", 200, nullptr},  // far away, but a box
      {"bbox=1e-400,0,0.01,0.01", 200, nullptr},       // underflow reads as 0
      {"x=1&bbox=1,2,1.1,2.1&bbox=x", 200, nullptr},   // the first value counts
  };
  publish(tramPiece());
  for (const Case& c : cases) {
    auto r = rail(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.query;
      EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << c.query;
    }
  }
}

TEST_F(RailRoutes, WithoutDataEveryRequestIs503BeforeTheBoxIsLookedAt) {
  for (const char* q : {"bbox=1,2,3,4", "", "bbox=x", "bbox=0,0,0.1,0.1"}) {
    auto r = rail(q);
    EXPECT_EQ(r.status, 503) << q;
    EXPECT_EQ(r.body, "keine OSM-Daten\n") << q;
  }
  {
    std::unique_lock lock(railMu);
    railFile = "x.osm.pbf";
    railBuilding = true;
  }
  EXPECT_EQ(rail("bbox=0,0,0.1,0.1").status, 503);
}

TEST_F(RailRoutes, EmptyBoxAndSharedNodesAndSplitPieces) {
  RailData d;
  for (int i = 0; i < 5; ++i) {
    d.Lat.push_back(500000000 + i * 1000);
    d.Lon.push_back(80000000 + i * 1000);
  }
  railBuilder build(d);
  build.add({.ID = 7}, {0, 1, 2});
  build.add({.ID = 7}, {3, 4});  // second piece of the same split way
  build.add({.ID = 9}, {2, 3});  // shares node 2 with the first piece and 3 with the second
  publish(d);

  auto empty = rail("bbox=9,51,9.1,51.1");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"w\":[],\"n\":[]}");

  auto r = rail("bbox=8,50,8.02,50.03");
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  ASSERT_EQ(j["w"].size(), 3u);
  EXPECT_EQ(j["w"][0][0], 7);
  EXPECT_EQ(j["w"][1][0], 7);
  EXPECT_EQ(j["w"][2][0], 9);
  std::multiset<uint32_t> nodes;
  for (auto& n : j["n"]) nodes.insert(n[0].get<uint32_t>());
  EXPECT_EQ(nodes, (std::multiset<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(rail("bbox=8,50,8.02,50.03").body, r.body);  // asked twice, same answer
}

TEST_F(RailRoutes, BoxFindsExactlyTheWaysOfItsCells) {
  // Random short and long ways; each box must return exactly the ways whose
  // cells (rectangle for short ways, node cells for long ones) it touches,
  // with every used node once and the right coordinates.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pos(-200000, 200000), step(-40000, 40000), len(2, 5);
  RailData d;
  railBuilder build(d);
  for (int i = 0; i < 400; ++i) {
    std::vector<uint32_t> nodes;
    int lat = 500000000 + pos(rng), lon = 80000000 + pos(rng);
    for (int k = len(rng); k > 0; --k, lat += step(rng), lon += step(rng)) {
      d.Lat.push_back(lat);
      d.Lon.push_back(lon);
      nodes.push_back(static_cast<uint32_t>(d.Lat.size() - 1));
    }
    build.add({.ID = i}, nodes);
  }
  const RailData copy = d;
  publish(d);
  auto cell = [](int32_t v) { return static_cast<int64_t>(std::floor(v / 1e7 / 0.01)); };
  std::uniform_real_distribution<double> corner(-0.03, 0.03), size(0, 0.05);
  for (int q = 0; q < 200; ++q) {
    double w = 8.0 + corner(rng), s = 50.0 + corner(rng), e = w + size(rng), n = s + size(rng);
    std::set<int> want;
    for (size_t i = 0; i < copy.Ways.size(); ++i) {
      auto nodes = copy.nodes(copy.Ways[i]);
      int64_t minX = INT64_MAX, maxX = INT64_MIN, minY = INT64_MAX, maxY = INT64_MIN;
      for (uint32_t k : nodes) {
        minX = std::min(minX, cell(copy.Lon[k])), maxX = std::max(maxX, cell(copy.Lon[k]));
        minY = std::min(minY, cell(copy.Lat[k])), maxY = std::max(maxY, cell(copy.Lat[k]));
      }
      int64_t qx0 = static_cast<int64_t>(std::floor(w / 0.01)), qx1 = static_cast<int64_t>(std::floor(e / 0.01));
      int64_t qy0 = static_cast<int64_t>(std::floor(s / 0.01)), qy1 = static_cast<int64_t>(std::floor(n / 0.01));
      bool hit = false;
      if ((maxX - minX + 1) * (maxY - minY + 1) <= 400) {
        hit = minX <= qx1 && maxX >= qx0 && minY <= qy1 && maxY >= qy0;
      } else {
        for (uint32_t k : nodes) {
          int64_t x = cell(copy.Lon[k]), y = cell(copy.Lat[k]);
          hit = hit || (x >= qx0 && x <= qx1 && y >= qy0 && y <= qy1);
        }
      }
      if (hit) want.insert(static_cast<int>(i));
    }
    char query[200];
    std::snprintf(query, sizeof query, "bbox=%.17g,%.17g,%.17g,%.17g", w, s, e, n);
    auto r = rail(query);
    ASSERT_EQ(r.status, 200) << query;
    auto j = nlohmann::json::parse(r.body);
    std::vector<int> got;
    std::set<uint32_t> used;
    for (auto& way : j["w"]) {
      got.push_back(way[0].get<int>());
      for (auto& k : way[10]) used.insert(k.get<uint32_t>());
    }
    EXPECT_EQ(got, std::vector<int>(want.begin(), want.end())) << query;
    std::set<uint32_t> sent;
    for (auto& node : j["n"]) {
      uint32_t k = node[0];
      EXPECT_TRUE(sent.insert(k).second) << "node " << k << " twice";
      EXPECT_EQ(node[1], copy.Lat[k]);
      EXPECT_EQ(node[2], copy.Lon[k]);
    }
    EXPECT_EQ(sent, used) << query;
  }
}

// A dense network in the one cell (800, 5000) near 50.0° N 8.0° E: chains of
// 100 nodes over 475,201 nodes, the first chain named `name`, answering a
// little below 16 MB; and beside it, in cell (810, 5010), one short way of
// its own.
RailData denseCell(const std::string& name) {
  RailData d;
  constexpr uint32_t chains = 4800, perChain = 100;
  for (uint32_t i = 0; i <= chains * (perChain - 1); ++i) {
    d.Lat.push_back(500010000 + static_cast<int32_t>(i % 90000));
    d.Lon.push_back(80010000 + static_cast<int32_t>(i / 90000) * 10000);
  }
  railBuilder build(d);
  std::vector<uint32_t> nodes(perChain);
  for (uint32_t c = 0; c < chains; ++c) {
    for (uint32_t k = 0; k < perChain; ++k) nodes[k] = c * (perChain - 1) + k;
    build.add({.ID = c + 1, .MaxSpeed = 80}, nodes, c == 0 ? name : "");
  }
  const uint32_t beside = static_cast<uint32_t>(d.Lat.size());
  d.Lat.insert(d.Lat.end(), {501050000, 501051000});
  d.Lon.insert(d.Lon.end(), {81050000, 81051000});
  build.add({.ID = 99999, .Kind = 4}, {beside, beside + 1});
  return d;
}

// An answer over the cap is refused as a whole, at exactly the cap: the name
// of the first chain is lengthened byte by byte around it. The refusal stays
// with its data and cells; the other boxes go on answering.
TEST_F(RailRoutes, AnswersUpToTheCapAndRefusesWhatIsLonger) {
  const std::string tile = "bbox=8.00000,50.00000,8.03000,50.02000";    // a page tile over the dense cell
  const std::string wide = "bbox=7.96,49.96,8.24,50.24";                // 0.28°, the dense cell and the way beside
  const std::string beside = "bbox=8.10000,50.10000,8.13000,50.12000";  // a page tile over the way beside
  publish(denseCell(""));
  const auto unnamed = rail(tile);
  ASSERT_EQ(unnamed.status, 200);
  ASSERT_LT(unnamed.body.size(), maxRailAnswer);
  ASSERT_GT(unnamed.body.size(), maxRailAnswer - (size_t{1} << 18));
  const size_t fill = maxRailAnswer - unnamed.body.size();  // name length for an answer of exactly the cap

  const std::string refusal = std::string(railAnswerTooLarge) + "\n";
  struct Case {
    const char* what;
    size_t name;
    std::string query;
    int status;
    size_t length;  // of an answer
  } cases[] = {
      {"a byte below the cap", fill - 1, tile, 200, maxRailAnswer - 1},
      {"the way beside as well", fill - 1, wide, 413, 0},
      {"a byte over the cap, found with the last node", fill + 1, tile, 413, 0},
      {"the ways alone over the cap", maxRailAnswer, tile, 413, 0},
      {"exactly the cap, after refusals of other data", fill, tile, 200, maxRailAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publish(denseCell(std::string(c.name, 'x')));
    auto r = rail(c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body.size(), c.length);
      EXPECT_TRUE(r.body.starts_with("{\"w\":[[1,0,0,0,0,80,\"xxx")) << r.body.substr(0, 40);
      EXPECT_TRUE(r.body.ends_with("]]}")) << r.body.substr(r.body.size() - 40);
    } else {
      EXPECT_EQ(r.body, refusal);
      EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
      // Asked again, refused at once, without building it anew.
      auto again = handleRail(Request{"GET", "/rail", c.query, ""});
      EXPECT_FALSE(again.later);
      EXPECT_EQ(again.status, 413);
      EXPECT_EQ(again.body, refusal);
    }
    EXPECT_EQ(rail(beside).body,
              "{\"w\":[[99999,4,0,0,0,0,\"\",\"\",\"\",\"\",[475201,475202]]],"
              "\"n\":[[475201,501050000,81050000],[475202,501051000,81051000]]}");
  }
}

// Through the server, on one kept-alive connection: the refusal is a whole
// answer of its own, and the connection answers on.
TEST_F(RailRoutes, ServerAnswersOnAfterARefusal) {
  publish(denseCell(std::string(maxRailAnswer, 'x')));
  Router router;
  router.add("/rail", handleRail);
  Server server([&](const Request& r) { return router(r); }, {});
  ASSERT_TRUE(server.listen("127.0.0.1:0").has_value());
  server.start(1);
  testing_support::RawClient client(server.port(0));
  const std::string refusal = std::string(railAnswerTooLarge) + "\n";
  auto ask = [&](const std::string& query, const std::string& end) {
    const size_t before = client.received().size();
    EXPECT_TRUE(client.send("GET /rail?" + query + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string got;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !got.ends_with(end) && !client.closed() && std::chrono::steady_clock::now() < until;)
      got = client.readFor(std::chrono::milliseconds(20)).substr(before);
    return got;
  };
  for (int round = 0; round < 2; ++round) {  // built, then kept
    std::string refused = ask("bbox=8.00000,50.00000,8.03000,50.02000", refusal);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << refused;
    EXPECT_TRUE(refused.ends_with("\r\n\r\n" + refusal)) << refused;
    std::string answered = ask("bbox=8.10000,50.10000,8.13000,50.12000", "]]}");
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK\r\n")) << answered;
    EXPECT_TRUE(
        answered.ends_with("\r\n\r\n{\"w\":[[99999,4,0,0,0,0,\"\",\"\",\"\",\"\",[475201,475202]]],"
                           "\"n\":[[475201,501050000,81050000],[475202,501051000,81051000]]}"))
        << answered;
  }
  EXPECT_FALSE(client.closed());
}

TEST_F(RailRoutes, InfoInEveryState) {
  // nothing found
  EXPECT_EQ(info(),
            "{\"available\":false,\"building\":false,\"file\":\"\",\"progress\":0,\"error\":\"\","
            "\"version\":\"" RELAY_VERSION "\"}\n");
  // loading
  {
    std::unique_lock lock(railMu);
    railFile = "germany-latest.osm.pbf";
    railBuilding = true;
  }
  railProgress = 375;
  EXPECT_EQ(info(),
            "{\"available\":false,\"building\":true,\"file\":\"germany-latest.osm.pbf\",\"progress\":37.5,"
            "\"error\":\"\",\"version\":\"" RELAY_VERSION "\"}\n");
  // failed
  {
    std::unique_lock lock(railMu);
    railBuilding = false;
    railErr = "PBF: BlobHeader zu groß (1010792557)";
  }
  EXPECT_EQ(info(),
            "{\"available\":false,\"building\":false,\"file\":\"germany-latest.osm.pbf\",\"progress\":37.5,"
            "\"error\":\"PBF: BlobHeader zu groß (1010792557)\",\"version\":\"" RELAY_VERSION "\"}\n");
  // available; dataTime falls back to SrcMod
  {
    std::unique_lock lock(railMu);
    railErr.clear();
  }
  RailData d = tramPiece();
  d.Source = "germany-latest.osm.pbf";
  d.SrcMod = 1700000000;
  publish(d);
  railProgress = 1000;
  auto r = handleRailInfo(Request{});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"available\":true,\"building\":false,\"file\":\"germany-latest.osm.pbf\",\"progress\":100,"
            "\"error\":\"\",\"ways\":1,\"dataTime\":1700000000,\"source\":\"germany-latest.osm.pbf\","
            "\"version\":\"" RELAY_VERSION "\"}\n");
}

// The version "/rail/info" names is the one this build was configured with
// (the project version in CMakeLists.txt, as CMake recorded it), not a text
// of its own that a release would forget to change.
TEST_F(RailRoutes, InfoNamesTheBuildsVersion) {
  std::ifstream cache(RELAY_BINARY_DIR "/CMakeCache.txt");
  std::string line, version;
  while (std::getline(cache, line))
    if (line.starts_with("CMAKE_PROJECT_VERSION:")) version = line.substr(line.find('=') + 1);
  ASSERT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << "in the cache: " << version;
  EXPECT_EQ(nlohmann::json::parse(info())["version"], version);
}

TEST_F(RailRoutes, InfoDataTimeBeforeSrcModAndProgressSteps) {
  RailData d = tramPiece();
  d.DataTime = 1710000000;
  d.SrcMod = 1700000000;
  publish(d);
  auto j = nlohmann::json::parse(info());
  EXPECT_EQ(j["dataTime"], 1710000000);
  for (int p : {0, 1, 5, 499, 500, 999}) {
    railProgress = p;
    auto text = info();
    EXPECT_EQ(nlohmann::json::parse(text)["progress"].get<double>(), p / 10.0) << text;
  }
}

}  // namespace
}  // namespace web
