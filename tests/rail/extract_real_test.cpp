// Real extracts cross-checked against osmium-tool, which reads the same file
// independently: the kept way ids, their node lists, the node coordinates and
// the names. Needs the extracts in ../shared/data (or RELAY_DATA_DIR) and the
// osmium program; skips without them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "console/log.h"
#include "rail/extract.h"

using namespace rail;

namespace {

std::string dataDir() {
  if (const char* d = std::getenv("RELAY_DATA_DIR")) return d;
  return std::string(RELAY_SOURCE_DIR) + "/../shared/data";
}

bool haveOsmium() { return std::system("osmium --version > /dev/null 2>&1") == 0; }

// Collects the command's standard output. A command that can't be started or prints nothing gives
// an empty text; the exit status isn't returned.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// OPL text escapes: %<hex code point>% stands for one character.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    size_t end = s.find('%', i + 1);
    // The code point is written out as UTF-8: %f6% is U+00F6 and becomes the two bytes 0xC3 0xB6.
    uint32_t cp = static_cast<uint32_t>(std::stoul(std::string(s.substr(i + 1, end - i - 1)), nullptr, 16));
    if (cp < 0x80)
      out += static_cast<char>(cp);
    else if (cp < 0x800)
      out += {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
    else if (cp < 0x10000)
      out += {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    else
      out += {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
              static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    i = end;
  }
  return out;
}

// "-76.6081" -> -766081000 (1e-7 degree), from the decimal text itself.
int32_t fixed7(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t dot = s.find('.');
  std::string digits(s.substr(0, dot));
  std::string frac = dot == std::string_view::npos ? "" : std::string(s.substr(dot + 1));
  // Pads or cuts the fraction to seven digits, so joining the two parts scales by 1e7 without
  // floating point: "76" and "6081000" give 766081000. 180 degrees become 1800000000, which still
  // fits into int32_t.
  frac.resize(7, '0');
  int64_t v = std::stoll(digits + frac);
  return static_cast<int32_t>(neg ? -v : v);
}

struct oplWay {
  int64_t id;
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<int64_t> refs;
};

struct oplFile {
  std::map<int64_t, std::pair<int32_t, int32_t>> nodes;  // id -> lat, lon
  std::vector<oplWay> ways;
};

// Empty pieces are kept, so a text ending in sep gives an empty last piece, and an empty text
// gives one empty piece. The pieces are views into s, whose text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t cut = s.find(sep, start);
    out.push_back(s.substr(start, cut - start));
    if (cut == std::string_view::npos) return out;
    start = cut + 1;
  }
}

// OPL has one object per line, with blank-separated fields that start with a type letter. Blanks,
// commas and equal signs inside texts are escaped, so lines are split first and the parts
// unescaped afterwards; the other way round, a blank in a name would cut its field in two.
oplFile readOpl(const std::string& path) {
  oplFile f;
  std::string text = run("osmium cat -f opl '" + path + "'");
  for (std::string_view line : split(text, '\n')) {
    if (line.empty()) continue;
    auto fields = split(line, ' ');
    if (line[0] == 'n') {
      std::string_view x, y;
      for (auto fl : fields) {
        if (fl[0] == 'x') x = fl.substr(1);
        if (fl[0] == 'y') y = fl.substr(1);
      }
      // A node without coordinates is left out and later counts as absent.
      if (!x.empty() && !y.empty()) f.nodes[std::stoll(std::string(fields[0].substr(1)))] = {fixed7(y), fixed7(x)};
    } else if (line[0] == 'w') {
      oplWay w{std::stoll(std::string(fields[0].substr(1))), {}, {}};
      for (auto fl : fields) {
        if (fl[0] == 'T' && fl.size() > 1)
          for (auto kv : split(fl.substr(1), ',')) {
            size_t eq = kv.find('=');
            w.tags.emplace_back(unescape(kv.substr(0, eq)), unescape(kv.substr(eq + 1)));
          }
        // A bare N means no nodes. It needs the size check, because split would give one empty
        // piece, and substr(1) on that throws.
        if (fl[0] == 'N' && fl.size() > 1)
          for (auto r : split(fl.substr(1), ',')) w.refs.push_back(std::stoll(std::string(r.substr(1))));
      }
      f.ways.push_back(std::move(w));
    }
  }
  return f;
}

// The keep rule, written from the tag tables: a railway value of the kind or
// life-cycle table, or, without a railway value, a life-cycle key (the first
// one) naming a kind; area=yes never.
bool keptByRule(const oplWay& w) {
  static const std::set<std::string> kinds{"rail", "light_rail", "subway", "narrow_gauge", "tram", "funicular"};
  static const std::set<std::string> lifes{"preserved", "disused", "construction", "abandoned",
                                           "proposed",  "razed",   "dismantled"};
  static const std::set<std::string> lifeKeys{
      "preserved:railway", "disused:railway",  "construction:railway", "abandoned:railway",  "was:railway",
      "historic:railway",  "proposed:railway", "razed:railway",        "dismantled:railway", "demolished:railway"};
  std::string r, v;
  bool lifeKey = false;
  for (auto& [k, val] : w.tags) {
    if (k == "area" && val == "yes") return false;
    if (k == "railway") r = val;
    // Only the first life-cycle key counts, whatever its value, while a later railway value
    // replaces an earlier one.
    if (lifeKeys.count(k) && !lifeKey) {
      lifeKey = true;
      v = val;
    }
  }
  if (kinds.count(r) || lifes.count(r)) return true;
  // railway=platform with disused:railway=rail is refused here: r is in neither table, but it
  // isn't empty.
  return r.empty() && lifeKey && kinds.count(v);
}

std::string tag(const oplWay& w, const std::string& key) {
  for (auto& [k, v] : w.tags)
    if (k == key) return v;
  return "";
}

class RealExtract : public ::testing::TestWithParam<const char*> {};

// Two checks on one extraction: its pieces against the keep rule applied to all ways osmium lists,
// and the ids of the ways in use against osmium's own tag filter.
TEST_P(RealExtract, MatchesOsmium) {
  std::string path = dataDir() + "/" + GetParam();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "needs the real extract " << path;
  if (!haveOsmium()) GTEST_SKIP() << "needs osmium-tool (Debian package osmium-tool)";

  setLogSink([](std::string_view) {});
  auto d = extractRail(path);
  // Reset before the ASSERT, which may leave the test; the silent sink would otherwise stay for
  // later tests.
  setLogSink({});
  ASSERT_TRUE(d) << d.error().msg;
  oplFile opl = readOpl(path);
  ASSERT_FALSE(opl.nodes.empty());

  // Expected pieces in way-id order: the runs of nodes present in the file.
  struct piece {
    const oplWay* w;
    std::vector<int64_t> refs;
  };
  // Holds pointers into opl.ways, so that vector must not change from here on.
  std::vector<const oplWay*> kept;
  for (auto& w : opl.ways)
    if (w.refs.size() >= 2 && keptByRule(w)) kept.push_back(&w);
  std::sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->id < b->id; });
  std::vector<piece> want;
  for (const oplWay* w : kept) {
    std::vector<int64_t> run;
    // i goes one past the last ref, so the final run is closed by the same code. With refs 1 2 3 4
    // 5 and node 3 absent, the way gives two pieces, 1 2 and 4 5, under one id; a run of a single
    // node is dropped.
    for (size_t i = 0; i <= w->refs.size(); ++i) {
      if (i < w->refs.size() && opl.nodes.count(w->refs[i])) {
        run.push_back(w->refs[i]);
        continue;
      }
      if (run.size() >= 2) want.push_back({w, run});
      run.clear();
    }
  }
  ASSERT_EQ(d->Ways.size(), want.size());
  ASSERT_EQ(d->Lat.size(), d->Lon.size());
  size_t checkedNodes = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const railWay& got = d->Ways[i];
    const piece& p = want[i];
    ASSERT_EQ(got.ID, p.w->id) << "piece " << i;
    EXPECT_EQ(d->text(got.Name), tag(*p.w, "name")) << "way " << got.ID;
    EXPECT_EQ(d->text(got.Ref), tag(*p.w, "ref")) << "way " << got.ID;
    EXPECT_EQ(d->text(got.TrackRef), tag(*p.w, "railway:track_ref")) << "way " << got.ID;
    EXPECT_EQ(d->text(got.Usage), tag(*p.w, "usage")) << "way " << got.ID;
    const auto gotNodes = d->nodes(got);
    ASSERT_EQ(gotNodes.size(), p.refs.size()) << "way " << got.ID;
    for (size_t k = 0; k < p.refs.size(); ++k) {
      ASSERT_LT(gotNodes[k], d->Lat.size());
      auto [lat, lon] = opl.nodes.at(p.refs[k]);
      EXPECT_EQ(d->Lat[gotNodes[k]], lat) << "way " << got.ID << " node " << p.refs[k];
      EXPECT_EQ(d->Lon[gotNodes[k]], lon) << "way " << got.ID << " node " << p.refs[k];
      ++checkedNodes;
    }
  }
  // Node indexes follow ascending node id: the refs of all kept ways, once each.
  std::set<int64_t> refIds;
  // Absent nodes count as well: all refs of the kept ways go in, not just those that ended up in
  // pieces.
  for (const oplWay* w : kept) refIds.insert(w->refs.begin(), w->refs.end());
  EXPECT_EQ(d->Lat.size(), refIds.size());
  // Keeps the test from passing on an extract with hardly any railway.
  EXPECT_GT(checkedNodes, 1000u);

  // osmium's own filter on the kind table names the same ways (those in use).
  std::string filtered =
      run("osmium tags-filter -R -f opl '" + path + "' w/railway=rail,light_rail,subway,narrow_gauge,tram,funicular");
  std::set<int64_t> osmiumIds, oursInUse;
  for (std::string_view line : split(filtered, '\n')) {
    if (line.empty() || line[0] != 'w') continue;
    oplWay w{std::stoll(std::string(line.substr(1, line.find(' ') - 1))), {}, {}};
    // The filtered line serves only for the id; refs and tags come from the full listing read
    // before.
    for (auto& ow : opl.ways)
      if (ow.id == w.id) w = ow;
    int present = 0;
    bool usable = false;
    for (int64_t r : w.refs) {
      // present is the length of the current run and falls back to 0 at an absent node; usable
      // stays set once two neighbours were there. Present, absent, present counts 1, 0, 1 and
      // makes no piece.
      present = opl.nodes.count(r) ? present + 1 : 0;
      usable |= present >= 2;
    }
    if (usable && tag(w, "area") != "yes") osmiumIds.insert(w.id);
  }
  // A way cut into several pieces appears more than once in Ways; the set reduces it to one id.
  for (auto& w : d->Ways)
    if (w.Life == lifeInUse) oursInUse.insert(w.ID);
  EXPECT_EQ(oursInUse, osmiumIds);
  EXPECT_FALSE(osmiumIds.empty());
}

INSTANTIATE_TEST_SUITE_P(Extracts, RealExtract,
                         ::testing::Values("baltimore.osm.pbf", "baltimore-sorted-zlib.osm.pbf", "Helsinki.osm.pbf"),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // baltimore-sorted-zlib.osm.pbf becomes baltimoresortedzlib. The
                           // shortened names must still differ between the files.
                           std::string n = info.param;
                           std::string out;
                           for (char c : n.substr(0, n.find(".osm")))
                             if (std::isalnum(static_cast<unsigned char>(c))) out += c;
                           return out;
                         });

}  // namespace
