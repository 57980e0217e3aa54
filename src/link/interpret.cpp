#include "link/interpret.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "console/clock.h"
#include "console/format.h"
#include "console/log.h"
#include "link/conn.h"
#include "link/text.h"
#include "state/state.h"
#include "link/publish.h"

namespace simlink {

namespace {

struct speedName {
  std::string_view name;
  double factor;
};
constexpr speedName speedNames[] = {
    {"TachoKmh", 1.0},
    {"SpeedometerKPH", 1.0},
    {"SpeedometerMPH", 1.609344},
};

// The first `max` bytes of `s`, not cutting a UTF-8 sequence in two.
std::string_view head(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Replaces every ":" + optional white space + "]" by ":[]".
std::string repairBareClose(std::string_view m) {
  std::string out;
  out.reserve(m.size() + 8);
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == ':') {
      size_t k = i + 1;
      while (k < m.size() && isSpace(m[k])) ++k;
      if (k < m.size() && m[k] == ']') {
        out += ":[]";
        i = k;
        continue;
      }
    }
    out += m[i];
  }
  return out;
}

using json = nlohmann::ordered_json;

// A JSON value as text: a string's content, a number in its shortest decimal
// form, anything else as written.
std::string valueText(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get_ref<const std::string&>();
    case json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float: {
      double d = v.get<double>();
      return std::isfinite(d) ? shortestDouble(d) : std::string("null");
    }
    default: return v.dump();
  }
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A signed decimal integer in int range, nothing else.
std::optional<int> parseId(std::string_view s) {
  s = trimUnicodeSpace(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

entry readEntry(const json& element) {
  entry e;
  for (const auto& [key, value] : element.items()) {
    std::string k = lowerAscii(key);
    if (k == "id") {
      if (auto id = parseId(valueText(value))) e.id = *id;
    } else if (k == "name") {
      e.name = valueText(value);
      e.hasName = true;
    } else if (k == "current") {
      e.cur = valueText(value);
      e.hasCur = true;
    }
  }
  return e;
}

// A clock part cut to a whole number toward zero, kept within int range.
int wholePart(double v) {
  double t = std::trunc(v);
  if (t > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (t < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(t);
}

// For a decimal number that from_chars found out of range: whether it is too
// small rather than too large, that is, whether its first significant digit
// stands below the units place once the exponent is applied.
bool belowRange(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  int64_t place = 0;  // decimal place of the first significant digit: 0 = units
  bool significant = false, point = false;
  for (; i < s.size() && (isDigit(s[i]) || s[i] == '.'); ++i) {
    if (s[i] == '.') {
      point = true;
    } else if (significant || s[i] != '0') {
      if (!significant)
        place = point ? place - 1 : 0;
      else if (!point)
        ++place;
      significant = true;
    } else if (point) {
      --place;  // a zero between the point and the first significant digit
    }
  }
  if (!significant) return true;
  int64_t exp = 0;
  bool negExp = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negExp = s[i++] == '-';
    for (; i < s.size() && isDigit(s[i]); ++i) exp = std::min<int64_t>(exp * 10 + (s[i] - '0'), int64_t{1} << 40);
  }
  return place + (negExp ? -exp : exp) < 0;
}

}  // namespace

void onMessage(conn& c, const std::string& m) {
  if (m.empty()) {
    dbg("<< (Quittung)");
    return;
  }
  if (m.size() <= 160)
    dbg("<< %s", m);
  else
    dbg("<< %s ...", head(m, 160));

  if (endsWithNoCase(m, "<ERR>")) {
    if (!c.resolve(m, true)) logf("TSConductor-Fehler: %s", m);
    return;
  }
  if (endsWithNoCase(m, "<MSG>")) {
    if (m.starts_with("1;")) {
      logf("Lok gewechselt – warte auf die neue Lok und starte das Polling neu.");
      std::lock_guard lock(stateMu);
      book.locoChangedAt = nowMs();
      book.pollStart = 0;
    } else {
      dbg("Info: %s", m);
    }
    return;
  }
  if (m[0] == '{') {
    handlePoll(m);
    return;
  }
  if (!c.resolve(m, false)) diag("Nicht zugeordnete Nachricht", m);
}

void handlePoll(std::string_view msg) {
  std::string m = repairBareClose(msg);
  {
    std::lock_guard lock(stateMu);
    book.lastPoll = nowMs();
  }
  json doc = json::parse(m, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    diag("JSON nicht lesbar", m);
    return;
  }

  const json* list = nullptr;
  for (const auto& [key, value] : doc.items()) {
    if (lowerAscii(key) == "controller") {
      list = &value;
      break;
    }
  }
  std::vector<entry> entries;
  if (list && list->is_object()) {
    entries.push_back(readEntry(*list));
  } else if (list && list->is_array()) {
    for (const json& element : *list)
      if (element.is_object()) entries.push_back(readEntry(element));
  }
  std::erase_if(entries, [](const entry& e) { return e.id < 0; });

  std::vector<pair> named;
  for (const entry& e : entries)
    if (e.hasName) named.push_back(pair{e.id, e.name});
  if (!named.empty()) pickSpeed(named);

  // The message's values and their time in one step: a reader of the state
  // sees the whole message or none of it (never the new latitude beside the
  // longitude before it).
  bool applied = false;
  {
    std::lock_guard lock(stateMu);
    for (const entry& e : entries) {
      if (!e.hasCur) continue;
      if (auto x = num(e.cur)) {
        applyValueLocked(e.id, *x);
        applied = true;
      }
    }
    if (applied) state.LastData = nowMs();
  }
  if (!applied) return;
  publishState();
}

void pickSpeed(const std::vector<pair>& pairs) {
  std::lock_guard lock(stateMu);
  for (const speedName& row : speedNames) {
    for (const pair& p : pairs) {
      std::string_view name = trimUnicodeSpace(p.name);
      if (name.size() == row.name.size() && findNoCase(name, row.name) == 0) {
        book.speedID = p.id;
        book.speedFactor = row.factor;
        dbg("Tacho-Controller: %s ID %d", row.name, p.id);
        return;
      }
    }
  }
  book.speedID = -1;
}

std::optional<double> num(std::string_view text) {
  std::string t(text);
  if (size_t comma = t.find(','); comma != std::string::npos) t[comma] = '.';
  std::string_view s = trimUnicodeSpace(t);
  // from_chars takes no leading "+" and no hexadecimal form in general format;
  // it does take "inf" and "nan", which are refused below.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (s.empty() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Too small to hold reads as zero, with its sign; too large stays unreadable.
    if (!belowRange(s)) return std::nullopt;
    return s[0] == '-' ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

void applyValue(int id, double x) {
  std::lock_guard lock(stateMu);
  applyValueLocked(id, x);
}

void applyValueLocked(int id, double x) {
  switch (id) {
    case 400:
      state.Lat = x;
      book.lastPos = nowMs();
      break;
    case 401:
      state.Lon = x;
      book.lastPos = nowMs();
      break;
    case 403: state.Tunnel = x >= 0.5; break;
    case 404: state.Gradient = x; break;
    case 405: state.Heading = x; break;
    case 406: book.gameHour = x; break;
    case 407: book.gameMinute = x; break;
    case 408: book.gameSecond = x; break;
    default:  // 402 included: it has no fixed meaning and may be the speedometer
      if (book.speedID >= 0 && id == book.speedID) {
        double kmh = std::fabs(x) * book.speedFactor;
        if (std::isfinite(kmh)) state.Speed = kmh;  // a huge mph value could overflow
      }
      break;
  }
  if (id > 405 && book.gameHour && book.gameMinute && book.gameSecond)
    state.GameTime =
        format("%02d:%02d:%02d", wholePart(*book.gameHour), wholePart(*book.gameMinute), wholePart(*book.gameSecond));
}

}  // namespace simlink
