/*
 * Answers two web requests from the rail data. One takes a box in degrees, gathers the ways listed
 * in the grid cells it touches and writes them with their nodes as JSON; the other reports the
 * state of the data. Shared pointers copied under railMu keep data and grid alive while the box
 * answer is made without the lock. Its working buffers come from a pool.
 */
#include "rail/rail_routes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "console/format.h"
#include "rail/loader.h"
#include "rail/pbf_file.h"
#include "state/state.h"

namespace rail {

std::string jsonStr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(out, text);
  return out;
}

namespace {

// A finite decimal number: optional sign, digits with an optional point and
// exponent, nothing else. Infinity and not-a-number are refused.
bool parseNumber(std::string_view s, double& v) {
  // from_chars takes a minus but no plus, so a leading plus is dropped here; a second sign, as in
  // "+-5", is refused.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return false;
  }
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  // Trailing characters fail here, and so does text without a number, for which p stays at the
  // start.
  if (p != end) return false;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v unset when out of range, so strtod decides: "1e-400" becomes 0 and
    // passes, "1e400" becomes infinite and fails the last check.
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
// indexes, the nodes in order of first use, and one "sent" bit per node of
// the data (cleared after each answer, so it is all zero between requests).
struct Scratch {
  std::vector<int32_t> ways;
  std::vector<uint32_t> nodes;
  std::vector<uint64_t> sent;
};

// A pool of Scratch shared by all serving tasks: each request takes one and
// gives it back, so there are never more than requests running at once.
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
  // The buffers go back with their capacity, so a later request can fill them without allocating.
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

web::Response json(std::string body) {
  web::Response r;
  r.set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

} // namespace

web::Response handleRail(const web::Request& req) {
  std::shared_ptr<const RailData> data;
  std::shared_ptr<const RailGrid> grid;
  {
    std::shared_lock lock(railMu);
    data = railData;
    grid = railGrid;
  }
  if (!data || !grid) return web::plainError(503, "keine OSM-Daten");

  std::string bbox = web::queryParam(req.query, "bbox").value_or("");
  double v[4];
  size_t parts = 0;
  bool numbers = true;
  for (size_t start = 0;;) {
    size_t comma = bbox.find(',', start);
    std::string_view part = std::string_view(bbox).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Parts past the fourth are only counted, so v is not overrun and five parts fail the count
    // below.
    if (parts < 4) numbers = parseNumber(part, v[parts]) && numbers;
    ++parts;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts != 4) return web::plainError(400, "bbox=west,süd,ost,nord erwartet");
  if (!numbers) return web::plainError(400, "bbox ungültig");
  const double west = v[0], south = v[1], east = v[2], north = v[3];
  // A box across the 180° meridian has west > east and is refused too.
  if (east - west > 0.3 || north - south > 0.3 || west > east || south > north)
    return web::plainError(400, "bbox zu groß (max. 0,3°)");

  ScratchLease lease;
  auto& ways = lease->ways;
  auto& nodes = lease->nodes;
  auto& sent = lease->sent;
  ways.clear();
  nodes.clear();
  // 130 nodes need 130 / 64 + 1 = 3 words. A larger array left by other data is kept, as its bits
  // are all zero.
  if (sent.size() * 64 < data->Lat.size()) sent.assign(data->Lat.size() / 64 + 1, 0);

  const int64_t x0 = cellIndex(west), x1 = cellIndex(east);
  const int64_t y0 = cellIndex(south), y1 = cellIndex(north);
  for (int64_t x = x0; x <= x1; ++x)
    for (int64_t y = y0; y <= y1; ++y) {
      auto cell = grid->at(static_cast<int32_t>(x), static_cast<int32_t>(y));
      ways.insert(ways.end(), cell.begin(), cell.end());
    }
  // Sorting puts repeats of an index found in several cells side by side for unique to drop, and
  // gives the ways in data order.
  std::ranges::sort(ways);
  ways.erase(std::unique(ways.begin(), ways.end()), ways.end());

  // An upper bound of the body, so it is written in place without growing.
  size_t bound = 16;
  for (int32_t wi : ways) {
    const railWay& w = data->Ways[static_cast<size_t>(wi)];
    bound += 80 +
             6 * (data->text(w.Name).size() + data->text(w.Ref).size() + data->text(w.TrackRef).size() +
                  data->text(w.Usage).size()) +
             11 * size_t{w.NodeCount};
    for (uint32_t n : data->nodes(w)) {
      // Node 130 is bit 2 of word 2. The first way to use a node sets its bit and lists it; later
      // ways skip it.
      uint64_t& word = sent[n / 64];
      const uint64_t bit = uint64_t{1} << (n % 64);
      if (word & bit) continue;
      word |= bit;
      nodes.push_back(n);
    }
  }
  // Clearing just the bits set costs by the size of the answer, not of the data. A bit left over
  // would make a later answer omit that node.
  for (uint32_t n : nodes) sent[n / 64] &= ~(uint64_t{1} << (n % 64));
  // Per node: 10 digits of index, 11 characters each for Lat and Lon, two brackets and three
  // commas.
  bound += 37 * nodes.size();

  std::string body;
  // The writes below don't check for room, so whatever they can emit must be counted in `bound`;
  // change the format and the bound together. The returned length cuts the string to what was
  // used.
  body.resize_and_overwrite(bound, [&](char* out, size_t) {
    char* p = out;
    auto text = [&](std::string_view t) {
      std::memcpy(p, t.data(), t.size());
      p += t.size();
    };
    auto num = [&](auto v) { p = std::to_chars(p, p + 24, v).ptr; };
    auto str = [&](const std::string& t) {
      static const char hex[] = "0123456789abcdef";
      *p++ = '"';
      for (char ch : t) {
        // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as below 0x20 and pass through
        // unchanged.
        auto c = static_cast<unsigned char>(ch);
        const char* shortForm = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : nullptr;
        if (c == '"' || c == '\\') {
          *p++ = '\\', *p++ = static_cast<char>(c);
        } else if (shortForm) {
          text(shortForm);
        } else if (c < 0x20 || c == 0x7F) {
          text("\\u00");
          *p++ = hex[c >> 4], *p++ = hex[c & 15];
        } else {
          *p++ = ch;
        }
      }
      *p++ = '"';
    };
    text("{\"w\":[");
    for (size_t i = 0; i < ways.size(); ++i) {
      const railWay& w = data->Ways[static_cast<size_t>(ways[i])];
      if (i) *p++ = ',';
      *p++ = '[';
      num(w.ID);
      for (unsigned code : {unsigned{w.Kind}, unsigned{w.Life}, unsigned{w.Flags}, unsigned{w.Service}, unsigned{w.MaxSpeed}}) {
        *p++ = ',';
        num(code);
      }
      for (uint32_t t : {w.Name, w.Ref, w.TrackRef, w.Usage}) {
        *p++ = ',';
        str(data->text(t));
      }
      text(",[");
      auto wayNodes = data->nodes(w);
      for (size_t k = 0; k < wayNodes.size(); ++k) {
        if (k) *p++ = ',';
        num(wayNodes[k]);
      }
      text("]]");
    }
    text("],\"n\":[");
    for (size_t i = 0; i < nodes.size(); ++i) {
      uint32_t n = nodes[i];
      if (i) *p++ = ',';
      *p++ = '[';
      // The index goes along because the way lists refer to nodes by it; the coordinates stay
      // integers of 1e-7 degree.
      num(n);
      *p++ = ',';
      num(data->Lat[n]);
      *p++ = ',';
      num(data->Lon[n]);
      *p++ = ']';
    }
    text("]}");
    return static_cast<size_t>(p - out);
  });
  return json(std::move(body));
}

web::Response handleRailInfo(const web::Request&) {
  // Held to the end, since the answer reads railFile, railErr and railData in place.
  std::shared_lock lock(railMu);
  std::string out = "{\"available\":";
  out += railData ? "true" : "false";
  out += ",\"building\":";
  out += railBuilding ? "true" : "false";
  out += ",\"file\":";
  appendJsonString(out, railFile);
  out += ",\"progress\":";
  // Progress is kept in tenths: 537 stands for 53.7.
  out += shortestDouble(static_cast<double>(railProgress.load()) / 10.0);
  out += ",\"error\":";
  appendJsonString(out, railErr);
  if (railData) {
    out += ",\"ways\":";
    appendInt(out, railData->Ways.size());
    out += ",\"dataTime\":";
    appendInt(out, railData->DataTime != 0 ? railData->DataTime : railData->SrcMod);
    out += ",\"source\":";
    appendJsonString(out, railData->Source);
  }
  out += "}\n";
  return json(std::move(out));
}

} // namespace rail
