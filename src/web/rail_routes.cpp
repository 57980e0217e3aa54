#include "web/rail_routes.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "console/format.h"
#include "console/json.h"
#include "rail/loader.h"

namespace web {

using rail::RailData;
using rail::RailGrid;
using rail::railWay;

namespace {

// A finite decimal number: optional sign, digits with an optional point and
// exponent, nothing else. Infinity and not-a-number are refused.
bool parseNumber(std::string_view s, double& v) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return false;
  }
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (p != end) return false;
  if (ec == std::errc::result_out_of_range) {
    v = std::strtod(std::string(s).c_str(), nullptr);  // underflow reads as (nearly) 0; overflow stays infinite
  } else if (ec != std::errc()) {
    return false;
  }
  return std::isfinite(v);
}

template <class I>
void appendInt(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Buffers of one "/rail" answer, reused from request to request: the way
// indexes, the nodes in order of first use, one "taken" bit per way and one
// "sent" bit per node of the data (cleared after each answer, so they are all
// zero between requests), the body as it is written, and room for one text
// written as JSON to learn its length.
struct Scratch {
  std::vector<int32_t> ways;
  std::vector<uint32_t> nodes;
  std::vector<uint64_t> taken;
  std::vector<uint64_t> sent;
  std::string out;
  std::string text;
};

// A pool of Scratch shared by all tasks that build answers: each build takes
// one and gives it back, so there are never more than builds running at once.
// (No thread_local: with the static Windows runtime, thread-local objects
// with destructors are not safe in threads that end.)
class ScratchLease {
 public:
  ScratchLease() {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      s_ = std::make_unique<Scratch>();
    } else {
      s_ = std::move(free_.back());
      free_.pop_back();
    }
  }
  ~ScratchLease() {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(s_));
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch* operator->() const { return s_.get(); }

 private:
  std::unique_ptr<Scratch> s_;
  static inline std::mutex mu_;
  static inline std::vector<std::unique_ptr<Scratch>> free_;
};

// Decimal digits written two at a time from a table of the pairs 00..99.
constexpr char digitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of `v`.
inline size_t digitsU32(uint32_t v) {
  return v < 10           ? 1
         : v < 100        ? 2
         : v < 1000       ? 3
         : v < 10000      ? 4
         : v < 100000     ? 5
         : v < 1000000    ? 6
         : v < 10000000   ? 7
         : v < 100000000  ? 8
         : v < 1000000000 ? 9
                          : 10;
}

// The length of `v` in decimal, with "-" when negative.
inline size_t digitsI32(int32_t v) {
  return v >= 0 ? digitsU32(static_cast<uint32_t>(v)) : 1 + digitsU32(0u - static_cast<uint32_t>(v));
}

// Writes `v` in decimal at `p`; returns the end. Needs room for 10 bytes.
inline char* putU32(char* p, uint32_t v) {
  char* end = p + digitsU32(v);
  char* q = end;
  while (v >= 100) {
    const uint32_t r = v % 100;
    v /= 100;
    q -= 2;
    std::memcpy(q, digitPairs + 2 * r, 2);
  }
  if (v >= 10) {
    std::memcpy(q - 2, digitPairs + 2 * v, 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return end;
}

// Writes `v` in decimal, with "-" when negative; needs room for 11 bytes.
inline char* putI32(char* p, int32_t v) {
  if (v >= 0) return putU32(p, static_cast<uint32_t>(v));
  *p++ = '-';
  return putU32(p, 0u - static_cast<uint32_t>(v));
}

// Finished "/rail" answers of recent cell ranges. An answer depends only on
// the published data and grid and on the range of cells the box touches, so
// two boxes over the same cells share one. Bounded to 64 answers and 64 MB;
// the least recently used goes first. Refused cell ranges (answers longer
// than maxRailAnswer) are kept apart, without a body, the last 16 of them, so
// they neither push answers out nor hold their bytes. The bodies are shared
// and immutable: the lock is held only to find or add one, never while a body
// is copied.
class AnswerCache {
 public:
  struct Key {
    int32_t x0, x1, y0, y1;
    bool operator==(const Key&) const = default;
  };

  // What is kept for a cell range: its body, or that it was refused, or
  // neither (no body, not refused).
  struct Kept {
    std::shared_ptr<const std::string> body;
    bool refused = false;
  };

  // What is kept for `key` over `data` and `grid`.
  Kept find(const std::shared_ptr<const RailData>& data, const std::shared_ptr<const RailGrid>& grid, Key key) {
    std::lock_guard lock(mu_);
    for (Entry& e : entries_)
      if (e.key == key && same(e, data, grid)) {
        e.used = ++tick_;
        return {e.body, false};
      }
    for (Entry& e : refused_)
      if (e.key == key && same(e, data, grid)) {
        e.used = ++tick_;
        return {nullptr, true};
      }
    return {};
  }

  // Keeps `body` (at most maxRailAnswer bytes) as the answer for `key`; drops
  // answers of other data and, while over the bounds, the least recently used
  // ones.
  void add(const std::shared_ptr<const RailData>& data, const std::shared_ptr<const RailGrid>& grid, Key key,
           std::shared_ptr<const std::string> body) {
    std::lock_guard lock(mu_);
    dropOthers(data, grid);
    std::erase_if(entries_, [&](const Entry& e) {
      if (e.key == key) bytes_ -= e.body->size();
      return e.key == key;
    });
    while (!entries_.empty() && (entries_.size() >= maxEntries || bytes_ + body->size() > maxBytes)) {
      auto oldest = std::ranges::min_element(entries_, {}, &Entry::used);
      bytes_ -= oldest->body->size();
      entries_.erase(oldest);
    }
    bytes_ += body->size();
    entries_.push_back(Entry{data, grid, key, std::move(body), ++tick_});
  }

  // Keeps that the answer for `key` was refused; drops what is kept of other
  // data and, beyond 16 refusals, the least recently used one.
  void refuse(const std::shared_ptr<const RailData>& data, const std::shared_ptr<const RailGrid>& grid, Key key) {
    std::lock_guard lock(mu_);
    dropOthers(data, grid);
    std::erase_if(refused_, [&](const Entry& e) { return e.key == key; });
    if (refused_.size() >= maxRefused) refused_.erase(std::ranges::min_element(refused_, {}, &Entry::used));
    refused_.push_back(Entry{data, grid, key, nullptr, ++tick_});
  }

 private:
  static constexpr size_t maxEntries = 64;
  static constexpr size_t maxBytes = size_t{64} << 20;
  static constexpr size_t maxRefused = 16;

  // The weak references keep the control blocks alive, so owner equality is
  // identity even after the data they named is gone. A refusal has no body.
  struct Entry {
    std::weak_ptr<const RailData> data;
    std::weak_ptr<const RailGrid> grid;
    Key key;
    std::shared_ptr<const std::string> body;
    uint64_t used;
  };
  static bool same(const Entry& e, const std::shared_ptr<const RailData>& data,
                   const std::shared_ptr<const RailGrid>& grid) {
    return !e.data.owner_before(data) && !data.owner_before(e.data) && !e.grid.owner_before(grid) &&
           !grid.owner_before(e.grid);
  }

  // Drops the answers and refusals of other data than `data` and `grid`.
  // Needs mu_.
  void dropOthers(const std::shared_ptr<const RailData>& data, const std::shared_ptr<const RailGrid>& grid) {
    std::erase_if(entries_, [&](const Entry& e) {
      const bool drop = !same(e, data, grid);
      if (drop) bytes_ -= e.body->size();
      return drop;
    });
    std::erase_if(refused_, [&](const Entry& e) { return !same(e, data, grid); });
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<Entry> refused_;
  size_t bytes_ = 0;
  uint64_t tick_ = 0;
};

// The one cache of the process. Made on first use and never destroyed, so a
// serving task still running while the process ends finds it intact.
AnswerCache& answers() {
  static AnswerCache* cache = new AnswerCache;
  return *cache;
}

// The answer for a body that is also kept: sent without a copy.
Response json(std::shared_ptr<const std::string> body) {
  Response r;
  r.set("Content-Type", "application/json");
  r.sharedBody = std::move(body);
  return r;
}

// The most room a scratch's buffers keep between answers: the answers the
// page asks for (tiles of 0.02° latitude by 0.03° longitude) are mostly far
// below.
constexpr size_t keptRoom = size_t{4} << 20;

// Gives back the room of `v` when it holds more than keptRoom.
template <class V>
void trimRoom(V& v) {
  if (v.capacity() * sizeof(typename V::value_type) > keptRoom) V().swap(v);
}

// The numbers and the texts of a way array, in the order they are written.
std::array<uint32_t, 5> codesOf(const railWay& w) {
  return {uint32_t{w.Kind}, uint32_t{w.Life}, uint32_t{w.Flags}, uint32_t{w.Service}, uint32_t{w.MaxSpeed}};
}
std::array<uint32_t, 4> textsOf(const railWay& w) { return {w.Name, w.Ref, w.TrackRef, w.Usage}; }

// The length of `t` as a JSON string literal, quotes included. A text of
// plain ASCII is copied as it stands; from its first other byte on it is
// written into `room` to learn the length, so the count is the writer's own.
size_t jsonLength(std::string_view t, std::string& room) {
  auto isPlain = [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; };
  size_t plain = 0;
  while (plain < t.size() && isPlain(static_cast<unsigned char>(t[plain]))) ++plain;
  if (plain == t.size()) return t.size() + 2;
  const std::string_view rest = t.substr(plain);
  room.resize_and_overwrite(jsonStringBound(rest.size()),
                            [&](char* p, size_t) { return static_cast<size_t>(writeJsonString(p, rest) - p); });
  return plain + room.size();
}

// The length of the array of way `w` in the body, without a separator.
size_t wayLength(const RailData& data, const railWay& w, std::string& room) {
  char id[24];
  size_t n = 1 + static_cast<size_t>(std::to_chars(id, id + sizeof id, w.ID).ptr - id);  // [id
  for (uint32_t code : codesOf(w)) n += 1 + digitsU32(code);
  for (uint32_t t : textsOf(w)) n += 1 + jsonLength(data.text(t), room);
  auto wayNodes = data.nodes(w);
  n += 4 + (wayNodes.empty() ? 0 : wayNodes.size() - 1);  // ",[", "]]" and a comma between nodes
  for (uint32_t k : wayNodes) n += digitsU32(k);
  return n;
}

// The length of the array of node `n` in the body, without a separator.
size_t nodeLength(const RailData& data, uint32_t n) {
  return 4 + digitsU32(n) + digitsI32(data.Lat[n]) + digitsI32(data.Lon[n]);
}

// The body of the answer for the cells of `key`, or null when it would be
// longer than maxRailAnswer. Its length is counted while the ways and then
// their nodes are collected, before anything is written, and collecting stops
// as soon as it is over; so a refusal holds no more than an answer of
// maxRailAnswer would. A body up to keptRoom is written into the scratch's
// buffer, which keeps its room from answer to answer, and copied out at its
// exact size; a longer one is written into a text of its own, at its size.
std::shared_ptr<const std::string> buildAnswer(const RailData& data, const RailGrid& grid, AnswerCache::Key key) {
  ScratchLease lease;
  auto& ways = lease->ways;
  auto& nodes = lease->nodes;
  auto& taken = lease->taken;
  auto& sent = lease->sent;
  ways.clear();
  nodes.clear();
  if (taken.size() * 64 < data.Ways.size()) taken.assign(data.Ways.size() / 64 + 1, 0);
  if (sent.size() * 64 < data.Lat.size()) sent.assign(data.Lat.size() / 64 + 1, 0);

  // The ways of the cells, each once ...
  size_t length = std::string_view("{\"w\":[],\"n\":[]}").size();
  bool over = false;
  for (int64_t x = key.x0; x <= key.x1 && !over; ++x)
    for (int64_t y = key.y0; y <= key.y1 && !over; ++y)
      for (int32_t wi : grid.at(static_cast<int32_t>(x), static_cast<int32_t>(y))) {
        uint64_t& word = taken[static_cast<uint32_t>(wi) / 64];
        const uint64_t bit = uint64_t{1} << (static_cast<uint32_t>(wi) % 64);
        if (word & bit) continue;
        word |= bit;
        length += (ways.empty() ? 0 : 1) + wayLength(data, data.Ways[static_cast<size_t>(wi)], lease->text);
        ways.push_back(wi);
        if (length > maxRailAnswer) {
          over = true;
          break;
        }
      }
  for (int32_t wi : ways) taken[static_cast<uint32_t>(wi) / 64] = 0;

  // ... then, in ascending order, the nodes they use, each once.
  std::ranges::sort(ways);
  for (size_t i = 0; i < ways.size() && !over; ++i)
    for (uint32_t n : data.nodes(data.Ways[static_cast<size_t>(ways[i])])) {
      uint64_t& word = sent[n / 64];
      const uint64_t bit = uint64_t{1} << (n % 64);
      if (word & bit) continue;
      word |= bit;
      length += (nodes.empty() ? 0 : 1) + nodeLength(data, n);
      nodes.push_back(n);
      if (length > maxRailAnswer) {
        over = true;
        break;
      }
    }
  for (uint32_t n : nodes) sent[n / 64] = 0;
  trimRoom(lease->text);
  const auto trimLists = [&] {
    trimRoom(ways);
    trimRoom(nodes);
  };
  if (over) {
    trimLists();
    return nullptr;
  }

  auto write = [&](char* out, size_t) {
    char* p = out;
    auto text = [&](std::string_view t) {
      std::memcpy(p, t.data(), t.size());
      p += t.size();
    };
    text("{\"w\":[");
    for (size_t i = 0; i < ways.size(); ++i) {
      const railWay& w = data.Ways[static_cast<size_t>(ways[i])];
      if (i) *p++ = ',';
      *p++ = '[';
      p = std::to_chars(p, p + 24, w.ID).ptr;
      for (uint32_t code : codesOf(w)) {
        *p++ = ',';
        p = putU32(p, code);
      }
      for (uint32_t t : textsOf(w)) {
        *p++ = ',';
        p = writeJsonString(p, data.text(t));
      }
      text(",[");
      auto wayNodes = data.nodes(w);
      for (size_t k = 0; k < wayNodes.size(); ++k) {
        if (k) *p++ = ',';
        p = putU32(p, wayNodes[k]);
      }
      text("]]");
    }
    text("],\"n\":[");
    for (size_t i = 0; i < nodes.size(); ++i) {
      uint32_t n = nodes[i];
      if (i) *p++ = ',';
      *p++ = '[';
      p = putU32(p, n);
      *p++ = ',';
      p = putI32(p, data.Lat[n]);
      *p++ = ',';
      p = putI32(p, data.Lon[n]);
      *p++ = ']';
    }
    text("]}");
    assert(static_cast<size_t>(p - out) == length);
    return static_cast<size_t>(p - out);
  };
  std::shared_ptr<const std::string> answer;
  if (length > keptRoom) {
    std::string own;
    own.resize_and_overwrite(length, write);
    answer = std::make_shared<const std::string>(std::move(own));
  } else {
    std::string& body = lease->out;
    body.resize_and_overwrite(length, write);
    trimRoom(body);
    answer = std::make_shared<const std::string>(body);
  }
  trimLists();
  return answer;
}

}  // namespace

Result<Box> parseBox(std::string_view query) {
  std::string bbox = queryParam(query, "bbox").value_or("");
  double v[4];
  size_t parts = 0;
  bool numbers = true;
  for (size_t start = 0;;) {
    size_t comma = bbox.find(',', start);
    std::string_view part =
        std::string_view(bbox).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (parts < 4) numbers = parseNumber(part, v[parts]) && numbers;
    ++parts;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts != 4) return fail("bbox=west,süd,ost,nord erwartet");
  if (!numbers) return fail("bbox ungültig");
  Box b{v[0], v[1], v[2], v[3]};
  if (b.east - b.west > 0.3 || b.north - b.south > 0.3 || b.west > b.east || b.south > b.north)
    return fail("bbox zu groß (max. 0,3°)");
  return b;
}

Response handleRail(const Request& req) {
  rail::RailView view = rail::currentRail();
  if (!view.data || !view.grid) return plainError(503, "keine OSM-Daten");

  auto box = parseBox(req.query);
  if (!box) return plainError(400, box.error().msg);
  const AnswerCache::Key key{rail::cellIndex(box->west), rail::cellIndex(box->east), rail::cellIndex(box->south),
                             rail::cellIndex(box->north)};
  auto kept = answers().find(view.data, view.grid, key);
  if (kept.refused) return plainError(413, railAnswerTooLarge);
  if (kept.body) return json(std::move(kept.body));
  Response r;
  r.later = [view = std::move(view), key] {
    // Another request may have built it while this one waited.
    auto kept = answers().find(view.data, view.grid, key);
    if (kept.refused) return plainError(413, railAnswerTooLarge);
    if (kept.body) return json(std::move(kept.body));
    auto body = buildAnswer(*view.data, *view.grid, key);
    if (!body) {
      answers().refuse(view.data, view.grid, key);
      return plainError(413, railAnswerTooLarge);
    }
    answers().add(view.data, view.grid, key, body);
    return json(std::move(body));
  };
  return r;
}

Response handleRailInfo(const Request&) {
  const rail::RailStatus st = rail::railStatus();
  std::string out = "{\"available\":";
  out += st.data ? "true" : "false";
  out += ",\"building\":";
  out += st.building ? "true" : "false";
  out += ",\"file\":";
  appendJsonString(out, st.file);
  out += ",\"progress\":";
  out += shortestDouble(static_cast<double>(st.progress) / 10.0);
  out += ",\"error\":";
  appendJsonString(out, st.error);
  if (st.data) {
    out += ",\"ways\":";
    appendInt(out, st.data->Ways.size());
    out += ",\"dataTime\":";
    appendInt(out, st.data->DataTime != 0 ? st.data->DataTime : st.data->SrcMod);
    out += ",\"source\":";
    appendJsonString(out, st.data->Source);
  }
  out += ",\"version\":";
  appendJsonString(out, RELAY_VERSION);
  out += "}\n";
  Response r;
  r.set("Content-Type", "application/json");
  r.body = std::move(out);
  return r;
}

}  // namespace web
