/*
 * Turns the tags of a map way into compact railway codes. Small constant tables pair tag texts
 * with codes, and one hash map built from them gives each key string a code, so classify can
 * switch on numbers instead of comparing texts. The caller computes tagKey for the string table
 * first and passes the codes to classify. That function walks the tags twice: once to settle kind
 * and life-cycle state or reject the way, then once more to collect the properties.
 */
#include "rail/tags.h"

#include <array>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "console/utf8.h"

namespace rail {

namespace {

struct entry {
  std::string_view text;
  int code;
};

constexpr std::array<entry, 6> railKinds{{
    {"rail", kindRail},
    {"light_rail", kindLightRail},
    {"subway", kindSubway},
    {"narrow_gauge", kindNarrowGauge},
    {"tram", kindTram},
    {"funicular", kindFunicular},
}};

constexpr std::array<entry, 7> lifeValues{{
    {"preserved", lifePreserved},
    {"disused", lifeDisused},
    {"construction", lifeConstruction},
    {"abandoned", lifeAbandoned},
    {"proposed", lifeProposed},
    {"razed", lifeRazed},
    {"dismantled", lifeRazed},
}};

// tagKeys takes its life-cycle keys from this table too, so a key with code keyLife always gets a
// nonzero result from lifeKey. A new key longer than 20 characters also needs a wider length check
// in tagKey.
constexpr std::array<entry, 10> lifeKeys{{
    {"preserved:railway", lifePreserved},
    {"disused:railway", lifeDisused},
    {"construction:railway", lifeConstruction},
    {"abandoned:railway", lifeAbandoned},
    {"was:railway", lifeAbandoned},
    {"historic:railway", lifeAbandoned},
    {"proposed:railway", lifeProposed},
    {"razed:railway", lifeRazed},
    {"dismantled:railway", lifeRazed},
    {"demolished:railway", lifeRazed},
}};

constexpr std::array<entry, 4> serviceValues{{
    {"siding", serviceSiding},
    {"yard", serviceYard},
    {"spur", serviceSpur},
    {"crossover", serviceCrossover},
}};

// Linear search by exact text. An empty string equals no entry and yields `none`, which is how
// classify handles an absent tag.
template <size_t N>
int lookup(const std::array<entry, N>& table, std::string_view s, int none) {
  for (const entry& e : table)
    if (e.text == s) return e.code;
  return none;
}

// tagKeys: the fixed keys first, then every life-cycle key with code 2.
const std::unordered_map<std::string_view, uint8_t>& tagKeys() {
  // Built on the first call; C++ makes that initialization thread-safe, and the map is only read
  // afterwards. Its views point at string literals, so they stay valid.
  static const auto table = [] {
    std::unordered_map<std::string_view, uint8_t> m{
        {"railway", keyRailway},   {"construction", keyConstruction},
        {"area", keyArea},         {"tunnel", keyTunnel},
        {"bridge", keyBridge},     {"service", keyService},
        {"maxspeed", keyMaxspeed}, {"name", keyName},
        {"ref", keyRef},           {"railway:track_ref", keyTrackRef},
        {"usage", keyUsage},
    };
    for (const entry& e : lifeKeys) m.emplace(e.text, keyLife);
    return m;
  }();
  return table;
}

}  // namespace

uint8_t tagKey(std::string_view key) {
  // The shortest known key is "ref" (3), the longest "construction:railway" (20); other lengths
  // skip the hashing.
  if (key.size() < 3 || key.size() > 20) return keyOther;
  const auto& t = tagKeys();
  auto it = t.find(key);
  return it == t.end() ? uint8_t{keyOther} : it->second;
}

int railKind(std::string_view value) { return lookup(railKinds, value, -1); }
int lifeValue(std::string_view value) { return lookup(lifeValues, value, 0); }
int lifeKey(std::string_view key) { return lookup(lifeKeys, key, 0); }
int serviceValue(std::string_view value) { return lookup(serviceValues, value, 0); }

std::optional<uint16_t> parseMaxSpeed(std::string_view v) {
  constexpr std::string_view unit = " km/h";
  // The unit goes before the trimming: "80 km/h" becomes "80", but "80 km/h " with a trailing
  // space keeps its unit and is refused below.
  if (v.size() >= unit.size() && v.substr(v.size() - unit.size()) == unit) v.remove_suffix(unit.size());
  v = trimUnicodeSpace(v);
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v[0] < '0' || v[0] > '9') return std::nullopt;  // from_chars would take no sign here
  uint64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  // Refuses overflow and leftovers: for "80 mph" parsing stops at the space, short of the end.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  if (neg || n < 1 || n > 999) return std::nullopt;
  return static_cast<uint16_t>(n);
}

std::optional<wayTags> classify(std::span<const std::string> strings, const uint8_t* keyCodes,
                                std::span<const uint32_t> keys, std::span<const uint32_t> vals) {
  const size_t n = std::min(keys.size(), vals.size());
  // The bounds tests must come first, since keyCodes has no length of its own and is indexed by
  // the same number as strings.
  auto usable = [&](size_t i) { return keys[i] < strings.size() && vals[i] < strings.size() && keyCodes[keys[i]]; };

  // First the tags that decide: most ways are no railway and stop here.
  std::string_view r, v, c;
  int life = 0;  // of the first life-cycle key
  for (size_t i = 0; i < n; ++i) {
    if (!usable(i)) continue;
    std::string_view val = strings[vals[i]];
    switch (keyCodes[keys[i]]) {
      case keyRailway: r = val; break;
      case keyLife:
        // The first life-cycle key wins, whereas a repeated railway or construction tag overwrites
        // the earlier value.
        if (!life) {
          life = lifeKey(strings[keys[i]]);
          v = val;
        }
        break;
      case keyConstruction: c = val; break;
      case keyArea:
        if (val == "yes") return std::nullopt;
        break;
    }
  }
  wayTags w;
  // A current kind wins over any life-cycle key: railway=rail with disused:railway=tram stays rail
  // with Life 0.
  if (int k = railKind(r); k >= 0) {
    w.Kind = static_cast<uint8_t>(k);
  } else if (int rl = lifeValue(r)) {
    w.Life = static_cast<uint8_t>(rl);
    if (rl == lifeConstruction && railKind(c) >= 0) w.Kind = static_cast<uint8_t>(railKind(c));
    // Runs after the construction check so that a prefixed key overrides it. railway=disused with
    // disused:railway=tram gives a disused tram; without a recognized kind, Kind stays 0, the code
    // of "rail".
    if (life && railKind(v) >= 0) w.Kind = static_cast<uint8_t>(railKind(v));
  } else if (r.empty() && life && railKind(v) >= 0) {
    // Needs an empty railway value: railway=platform with disused:railway=rail is rejected.
    w.Kind = static_cast<uint8_t>(railKind(v));
    w.Life = static_cast<uint8_t>(life);
  } else {
    return std::nullopt;
  }

  // Then the properties, in tag order.
  for (size_t i = 0; i < n; ++i) {
    if (!usable(i)) continue;
    std::string_view val = strings[vals[i]];
    switch (keyCodes[keys[i]]) {
      case keyTunnel:
        // Any value but "no" sets the flag, and a later "no" does not clear it.
        if (val != "no") w.Flags |= flagTunnel;
        break;
      case keyBridge:
        if (val != "no") w.Flags |= flagBridge;
        break;
      case keyService: w.Service = static_cast<uint8_t>(serviceValue(val)); break;
      case keyMaxspeed:
        // An unreadable value leaves MaxSpeed as it was, while an unknown service value resets
        // Service to 0.
        if (auto s = parseMaxSpeed(val)) w.MaxSpeed = *s;
        break;
      case keyName: w.Name = val; break;
      case keyRef: w.Ref = val; break;
      case keyTrackRef: w.TrackRef = val; break;
      case keyUsage: w.Usage = val; break;
    }
  }
  return w;
}

}  // namespace rail
