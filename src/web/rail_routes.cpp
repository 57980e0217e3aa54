#include "web/rail_routes.h"

#include <algorithm>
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
// indexes, the nodes in order of first use, one "sent" bit per node of the
// data (cleared after each answer, so it is all zero between requests), and
// the body as it is written.
struct Scratch {
  std::vector<int32_t> ways;
  std::vector<uint32_t> nodes;
  std::vector<uint64_t> sent;
  std::string out;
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

// Writes `v` in decimal at `p`; returns the end. Needs room for 10 bytes.
inline char* putU32(char* p, uint32_t v) {
  const int n = v < 10           ? 1
                : v < 100        ? 2
                : v < 1000       ? 3
                : v < 10000      ? 4
                : v < 100000     ? 5
                : v < 1000000    ? 6
                : v < 10000000   ? 7
                : v < 100000000  ? 8
                : v < 1000000000 ? 9
                                 : 10;
  char* end = p + n;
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
// the least recently used goes first. The bodies are shared and immutable:
// the lock is held only to find or add one, never while a body is copied.
class AnswerCache {
 public:
  struct Key {
    int32_t x0, x1, y0, y1;
    bool operator==(const Key&) const = default;
  };
  // The largest body kept.
  static constexpr size_t maxBody = size_t{16} << 20;

  // The cached body for `key` over `data` and `grid`, or null.
  std::shared_ptr<const std::string> find(const std::shared_ptr<const RailData>& data,
                                          const std::shared_ptr<const RailGrid>& grid, Key key) {
    std::lock_guard lock(mu_);
    for (Entry& e : entries_)
      if (e.key == key && same(e, data, grid)) {
        e.used = ++tick_;
        return e.body;
      }
    return nullptr;
  }

  // Keeps `body` as the answer for `key`; drops answers of other data and,
  // while over the bounds, the least recently used ones.
  void add(const std::shared_ptr<const RailData>& data, const std::shared_ptr<const RailGrid>& grid, Key key,
           std::shared_ptr<const std::string> body) {
    if (body->size() > maxBody) return;
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) {
      bool drop = !same(e, data, grid) || e.key == key;
      if (drop) bytes_ -= e.body->size();
      return drop;
    });
    while (!entries_.empty() && (entries_.size() >= maxEntries || bytes_ + body->size() > maxBytes)) {
      auto oldest = std::ranges::min_element(entries_, {}, &Entry::used);
      bytes_ -= oldest->body->size();
      entries_.erase(oldest);
    }
    bytes_ += body->size();
    entries_.push_back(Entry{data, grid, key, std::move(body), ++tick_});
  }

 private:
  static constexpr size_t maxEntries = 64;
  static constexpr size_t maxBytes = size_t{64} << 20;

  // The weak references keep the control blocks alive, so owner equality is
  // identity even after the data they named is gone.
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

  std::mutex mu_;
  std::vector<Entry> entries_;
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

// The most room a scratch's body buffer keeps between answers: the answers
// the page asks for (tiles of 0.02° latitude by 0.03° longitude) are mostly
// far below.
constexpr size_t keptRoom = size_t{4} << 20;

// The body of the answer for the cells of `key`. The body is written into
// the scratch's buffer, which keeps its room from answer to answer (up to
// keptRoom), and copied out at its exact size; one too large to be kept in
// the cache takes the buffer along.
std::shared_ptr<const std::string> buildAnswer(const RailData& data, const RailGrid& grid, AnswerCache::Key key) {
  ScratchLease lease;
  auto& ways = lease->ways;
  auto& nodes = lease->nodes;
  auto& sent = lease->sent;
  ways.clear();
  nodes.clear();
  if (sent.size() * 64 < data.Lat.size()) sent.assign(data.Lat.size() / 64 + 1, 0);

  for (int64_t x = key.x0; x <= key.x1; ++x)
    for (int64_t y = key.y0; y <= key.y1; ++y) {
      auto cell = grid.at(static_cast<int32_t>(x), static_cast<int32_t>(y));
      ways.insert(ways.end(), cell.begin(), cell.end());
    }
  std::ranges::sort(ways);
  ways.erase(std::unique(ways.begin(), ways.end()), ways.end());

  // An upper bound of the body, so it is written in place without growing.
  size_t bound = 16;
  for (int32_t wi : ways) {
    const railWay& w = data.Ways[static_cast<size_t>(wi)];
    bound += 80 + 11 * size_t{w.NodeCount};
    for (uint32_t t : {w.Name, w.Ref, w.TrackRef, w.Usage}) bound += jsonStringBound(data.text(t).size());
    for (uint32_t n : data.nodes(w)) {
      uint64_t& word = sent[n / 64];
      const uint64_t bit = uint64_t{1} << (n % 64);
      if (word & bit) continue;
      word |= bit;
      nodes.push_back(n);
    }
  }
  for (uint32_t n : nodes) sent[n / 64] &= ~(uint64_t{1} << (n % 64));
  bound += 37 * nodes.size();

  std::string& body = lease->out;
  body.resize_and_overwrite(bound, [&](char* out, size_t) {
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
      for (uint32_t code :
           {uint32_t{w.Kind}, uint32_t{w.Life}, uint32_t{w.Flags}, uint32_t{w.Service}, uint32_t{w.MaxSpeed}}) {
        *p++ = ',';
        p = putU32(p, code);
      }
      for (uint32_t t : {w.Name, w.Ref, w.TrackRef, w.Usage}) {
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
    return static_cast<size_t>(p - out);
  });
  if (body.size() > AnswerCache::maxBody) return std::make_shared<const std::string>(std::exchange(body, {}));
  auto kept = std::make_shared<const std::string>(body);
  if (body.capacity() > keptRoom) std::string().swap(body);
  return kept;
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
  if (auto cached = answers().find(view.data, view.grid, key)) return json(std::move(cached));
  Response r;
  r.later = [view = std::move(view), key] {
    // Another request may have built it while this one waited.
    if (auto cached = answers().find(view.data, view.grid, key)) return json(std::move(cached));
    auto body = buildAnswer(*view.data, *view.grid, key);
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
