// Which ways are railway pieces, and their codes: one table of tag sets.
#include <gtest/gtest.h>

#include "rail/tags.h"

using namespace rail;

namespace {

using tagList = std::vector<std::pair<std::string, std::string>>;

// Classifies a way with these tags through a string table built like a
// block's, with the per-table key codes.
// The block strings of the last classifyTags call; the texts of its result
// are views into them.
std::vector<std::string> strings;

// Each distinct string enters the table once, in order of first use, and tags become pairs of
// indexes: railway=rail, area=no gives the table "", railway, rail, area, no with keys 1, 3 and
// vals 2, 4. A repeated key keeps both entries in tag order, as the rows with two railway values
// need. The next call rebuilds the table, so read a result before calling again.
std::optional<wayTags> classifyTags(const tagList& tags) {
  // Index 0 holds the empty string, as in the string tables of OSM PBF blocks, so an empty tag
  // value maps to 0.
  strings.assign(1, "");
  strings.reserve(2 * tags.size() + 1);  // no reallocation while views are taken
  auto index = [&](const std::string& s) {
    for (size_t i = 0; i < strings.size(); ++i)
      if (strings[i] == s) return static_cast<uint32_t>(i);
    strings.push_back(s);
    return static_cast<uint32_t>(strings.size() - 1);
  };
  std::vector<uint32_t> keys, vals;
  for (auto& [k, v] : tags) {
    keys.push_back(index(k));
    vals.push_back(index(v));
  }
  std::vector<uint8_t> codes;
  // codes runs parallel to strings, so one index finds both text and code. Values get codes too:
  // "construction" can be a value and a key in one way and then has a single index.
  for (auto& s : strings) codes.push_back(tagKey(s));
  return classify(strings, codes.data(), keys, vals);
}

// The defaults describe a plain railway=rail, so a row names just what differs, and expect{} is a
// kept way, not a dropped one.
struct expect {
  // kind is 0 for rail, 1 light_rail, 2 subway, 3 narrow_gauge, 4 tram and 5 funicular. flags adds
  // 1 for a tunnel and 2 for a bridge, so both give 3. A service or maxSpeed of 0 means no usable
  // value.
  uint8_t kind = 0, life = 0, flags = 0, service = 0;
  uint16_t maxSpeed = 0;
};

// Life-cycle keys can make a way a railway piece only if the railway value is missing or empty;
// beside railway=abandoned they merely refine the kind. Of several such keys the first decides,
// even if it names no kind: disused:railway=station before abandoned:railway=rail drops the way.
// Of several railway values the last one counts. With railway=construction, construction:railway
// beats construction in either order.
TEST(Classify, DecisionTable) {
  const std::optional<expect> dropped;
  struct tc {
    tagList tags;
    std::optional<expect> want;
  } cases[] = {
      {{{"railway", "rail"}}, expect{}},
      {{{"railway", "light_rail"}}, expect{.kind = 1}},
      {{{"railway", "subway"}}, expect{.kind = 2}},
      {{{"railway", "narrow_gauge"}}, expect{.kind = 3}},
      {{{"railway", "funicular"}}, expect{.kind = 5}},
      {{{"railway", "tram"}, {"tunnel", "yes"}}, expect{.kind = 4, .flags = 1}},
      {{{"railway", "Rail"}}, dropped},
      {{{"railway", "platform"}}, dropped},
      {{{"railway", "station"}}, dropped},
      {{{"railway", ""}}, dropped},
      {{{"highway", "primary"}, {"name", "B 96"}}, dropped},
      {{}, dropped},
      // Life-cycle values of railway.
      {{{"railway", "abandoned"}}, expect{.life = 4}},
      {{{"railway", "abandoned"}, {"abandoned:railway", "narrow_gauge"}}, expect{.kind = 3, .life = 4}},
      {{{"railway", "construction"}, {"construction", "light_rail"}}, expect{.kind = 1, .life = 3}},
      {{{"railway", "construction"}, {"construction", "light_rail"}, {"construction:railway", "subway"}},
       expect{.kind = 2, .life = 3}},
      {{{"construction:railway", "subway"}, {"railway", "construction"}, {"construction", "light_rail"}},
       expect{.kind = 2, .life = 3}},
      {{{"railway", "disused"}, {"construction", "tram"}}, expect{.life = 2}},
      {{{"railway", "preserved"}}, expect{.life = 1}},
      {{{"railway", "proposed"}}, expect{.life = 5}},
      {{{"railway", "razed"}}, expect{.life = 6}},
      {{{"railway", "dismantled"}}, expect{.life = 6}},
      // Life-cycle keys without a railway value.
      {{{"disused:railway", "tram"}}, expect{.kind = 4, .life = 2}},
      {{{"was:railway", "rail"}}, expect{.life = 4}},
      {{{"historic:railway", "subway"}}, expect{.kind = 2, .life = 4}},
      {{{"demolished:railway", "rail"}}, expect{.life = 6}},
      {{{"preserved:railway", "narrow_gauge"}}, expect{.kind = 3, .life = 1}},
      {{{"proposed:railway", "light_rail"}}, expect{.kind = 1, .life = 5}},
      {{{"disused:railway", "station"}}, dropped},
      {{{"railway", "platform"}, {"disused:railway", "rail"}}, dropped},
      {{{"railway", "rail"}, {"disused:railway", "rail"}}, expect{}},
      {{{"railway", ""}, {"disused:railway", "tram"}}, expect{.kind = 4, .life = 2}},
      {{{"disused:railway", "tram"}, {"abandoned:railway", "rail"}}, expect{.kind = 4, .life = 2}},
      {{{"disused:railway", "station"}, {"abandoned:railway", "rail"}}, dropped},
      {{{"railway", "platform"}, {"railway", "rail"}}, expect{}},
      {{{"railway", "rail"}, {"railway", "platform"}}, dropped},
      // area
      {{{"railway", "rail"}, {"area", "yes"}}, dropped},
      {{{"area", "yes"}, {"railway", "rail"}}, dropped},
      {{{"railway", "rail"}, {"area", "no"}}, expect{}},
      // flags
      {{{"railway", "rail"}, {"bridge", "viaduct"}}, expect{.flags = 2}},
      {{{"railway", "rail"}, {"bridge", "no"}}, expect{}},
      {{{"railway", "rail"}, {"tunnel", ""}}, expect{.flags = 1}},
      {{{"railway", "rail"}, {"tunnel", "building_passage"}, {"bridge", "yes"}}, expect{.flags = 3}},
      // service
      {{{"railway", "rail"}, {"service", "siding"}}, expect{.service = 1}},
      {{{"railway", "rail"}, {"service", "yard"}}, expect{.service = 2}},
      {{{"railway", "rail"}, {"service", "spur"}}, expect{.service = 3}},
      {{{"railway", "rail"}, {"service", "crossover"}}, expect{.service = 4}},
      {{{"railway", "rail"}, {"service", "industrial"}}, expect{}},
      {{{"railway", "rail"}, {"service", "siding"}, {"service", "industrial"}}, expect{}},
      // maxspeed: a later parsable value replaces, an unparsable one keeps the previous
      {{{"railway", "rail"}, {"maxspeed", "120 km/h"}}, expect{.maxSpeed = 120}},
      {{{"railway", "rail"}, {"maxspeed", "80"}, {"maxspeed", "none"}}, expect{.maxSpeed = 80}},
      {{{"railway", "rail"}, {"maxspeed", "80"}, {"maxspeed", "100"}}, expect{.maxSpeed = 100}},
      {{{"railway", "rail"}, {"maxspeed", "1000"}}, expect{}},
  };
  for (const tc& c : cases) {
    std::string label;
    for (auto& [k, v] : c.tags) label += k + "=" + v + " ";
    auto w = classifyTags(c.tags);
    ASSERT_EQ(w.has_value(), c.want.has_value()) << label;
    // The ASSERT has shown that both optionals agree, so with w set c.want can be dereferenced
    // too.
    if (!w) continue;
    EXPECT_EQ(w->Kind, c.want->kind) << label;
    EXPECT_EQ(w->Life, c.want->life) << label;
    EXPECT_EQ(w->Flags, c.want->flags) << label;
    EXPECT_EQ(w->Service, c.want->service) << label;
    EXPECT_EQ(w->MaxSpeed, c.want->maxSpeed) << label;
  }
}

// name:de follows name, so matching keys by their beginning would put "ignored" into Name.
TEST(Classify, TextsAndBrokenIndexes) {
  auto w = classifyTags({{"railway", "rail"},
                         {"name", "Nordbahn"},
                         {"ref", "KBS 200"},
                         {"railway:track_ref", "3"},
                         {"usage", "main"},
                         {"name:de", "ignored"}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Name, "Nordbahn");
  EXPECT_EQ(w->Ref, "KBS 200");
  EXPECT_EQ(w->TrackRef, "3");
  EXPECT_EQ(w->Usage, "main");

  // Tags with an index outside the table, or a key without value, are passed over.
  std::vector<std::string> strings{"", "railway", "rail", "area", "yes", "tunnel"};
  // The local strings hides the file-level one, so the views in w stay valid. classifyTags can't
  // produce broken indexes, which is why this table and its index lists are written by hand.
  std::vector<uint8_t> codes;
  for (auto& s : strings) codes.push_back(tagKey(s));
  // railway=rail, area=<index 99>, <index 99>=yes, tunnel without value
  std::vector<uint32_t> keys{1, 3, 99, 5}, vals{2, 99, 4};
  // Index 99 lies past the six entries of both strings and codes, so classify has to check it
  // before reading either. keys has four entries and vals three, so the last key has no partner.
  auto t = classify(strings, codes.data(), keys, vals);
  ASSERT_TRUE(t) << "area with a broken value index is passed over";
  // A missing value isn't an empty one: tunnel with an empty value sets flag 1 in the decision
  // table.
  EXPECT_EQ(t->Flags, 0) << "the tunnel key without a value is passed over";
}

// Accepted are surrounding white space, at most one plus sign, decimal digits, and optionally a
// blank with km/h. The number must lie between 1 and 999, leading zeros don't count (080 is 80),
// and a digit string too long for an integer is refused, not wrapped round. Other units are
// refused, not converted.
TEST(Classify, MaxSpeedValues) {
  struct tc {
    std::string value;
    std::optional<uint16_t> want;
  } cases[] = {
      {"80", 80},
      {"80 km/h", 80},
      {" 80 ", 80},
      {"\t80\n", 80},
      {"+80", 80},
      {"080", 80},
      {"1", 1},
      {"999", 999},
      {"999 km/h", 999},
      {"\xC2\xA0"
       "80 km/h",
       80},                          // a no-break space before
      {"80 \xE2\x80\x89 km/h", 80},  // a thin space before the unit's blank
      {"60 mph", {}},
      {"80km/h", {}},
      {"none", {}},
      {"signals", {}},
      {"80;100", {}},
      {"80.5", {}},
      {"0", {}},
      {"1000", {}},
      {"-5", {}},
      {"", {}},
      {" km/h", {}},
      {"km/h", {}},
      {"8 0", {}},
      {"+", {}},
      {"++80", {}},
      {"99999999999999999999999", {}},
  };
  for (const tc& c : cases) EXPECT_EQ(parseMaxSpeed(c.value), c.want) << '"' << c.value << '"';
}

// Keys must match whole and in case; the others get 0. The life-cycle keys share code 2 although
// their life values differ (was gives 4, demolished 6), so classify has to take the life from the
// key's text.
TEST(Classify, KeyCodes) {
  struct tc {
    const char* key;
    uint8_t code;
  } cases[] = {{"railway", 1},
               {"disused:railway", 2},
               {"was:railway", 2},
               {"demolished:railway", 2},
               {"construction", 3},
               {"area", 4},
               {"tunnel", 5},
               {"bridge", 6},
               {"service", 7},
               {"maxspeed", 8},
               {"name", 9},
               {"ref", 10},
               {"railway:track_ref", 11},
               {"usage", 12},
               {"Railway", 0},
               {"railway:preserved", 0},
               {"disused", 0},
               {"", 0},
               {"maxspeed:forward", 0}};
  for (const tc& c : cases) EXPECT_EQ(tagKey(c.key), c.code) << c.key;
}

}  // namespace
