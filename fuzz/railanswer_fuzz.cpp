// libFuzzer target: the "/rail" answer built over a fuzzed rail file.
//
// Input: a header of 4 bytes (how the rest is read, and the box), then either
// a rail file as it stands or a small network described byte by byte (node
// coordinates from the whole range, way ids, codes and texts of any bytes),
// which is written as a rail file first. Whatever the rail file reader takes
// is gridded, published and asked for a box near its nodes and for one box
// beside them. The answer must be strict JSON holding exactly the ways a
// brute-force walk over the grid's rule finds, each once and in ascending
// order with its own fields, and exactly the nodes they use, each once in the
// order of first use with its coordinates; asked again, the same bytes.
//
// Build and run: fuzz/run.sh railanswer [seconds]   (clang-14 with libFuzzer;
// failing inputs are kept in fuzz/corpus/railanswer/, which the tests replay).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/format.h"
#include "console/utf8.h"
#include "rail/grid.h"
#include "rail/loader.h"
#include "rail/railfile.h"
#include "web/rail_routes.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Takes bytes off the front of the input; zeros once it is used up.
struct Bytes {
  std::string_view in;
  uint8_t u8() {
    if (in.empty()) return 0;
    uint8_t v = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | u8();
    return v;
  }
  std::string_view text(size_t n) {
    n = std::min(n, in.size());
    std::string_view t = in.substr(0, n);
    in.remove_prefix(n);
    return t;
  }
};

// A network described byte by byte: mostly nodes close together near 52.5° N
// 13.4° E, now and then one anywhere in the 32-bit range.
rail::RailData describedNetwork(Bytes& b) {
  rail::RailData d;
  size_t nodes = b.u8() % 48 + 2;
  for (size_t i = 0; i < nodes; ++i) {
    uint8_t how = b.u8();
    if (how >= 0xF0) {
      d.Lat.push_back(static_cast<int32_t>(b.u32()));
      d.Lon.push_back(static_cast<int32_t>(b.u32()));
    } else {
      d.Lat.push_back(525000000 + static_cast<int8_t>(b.u8()) * 20000 + how);
      d.Lon.push_back(134000000 + static_cast<int8_t>(b.u8()) * 20000 - how);
    }
  }
  rail::railBuilder build(d);
  size_t ways = b.u8() % 16;
  for (size_t i = 0; i < ways && !b.in.empty(); ++i) {
    rail::railWay w;
    w.ID = static_cast<int64_t>(uint64_t{b.u32()} << 32 | b.u32());
    w.Kind = b.u8(), w.Life = b.u8(), w.Flags = b.u8(), w.Service = b.u8();
    w.MaxSpeed = static_cast<uint16_t>(b.u8() << 8 | b.u8());
    std::vector<uint32_t> refs(b.u8() % 12 + 2);
    for (uint32_t& r : refs) r = b.u8() % nodes;
    std::string_view texts[4];
    for (auto& t : texts) t = b.text(b.u8() % 8);
    build.add(w, refs, texts[0], texts[1], texts[2], texts[3]);
  }
  return d;
}

struct Cells {
  int32_t x0, x1, y0, y1;
};

// Whether way `w` stands in a cell of `c` by the grid's rule: in every cell of
// its rectangle while that holds at most 400 cells, else in its nodes' cells.
bool wayInCells(const rail::RailData& d, const rail::railWay& w, Cells c) {
  int64_t x0 = INT64_MAX, x1 = INT64_MIN, y0 = INT64_MAX, y1 = INT64_MIN;
  for (uint32_t n : d.nodes(w)) {
    int64_t x = rail::cellOfStored(d.Lon[n]), y = rail::cellOfStored(d.Lat[n]);
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  if ((x1 - x0 + 1) * (y1 - y0 + 1) <= 400) return x0 <= c.x1 && c.x0 <= x1 && y0 <= c.y1 && c.y0 <= y1;
  for (uint32_t n : d.nodes(w)) {
    int64_t x = rail::cellOfStored(d.Lon[n]), y = rail::cellOfStored(d.Lat[n]);
    if (x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1) return true;
  }
  return false;
}

void checkAnswer(const rail::RailData& d, double west, double south, double east, double north) {
  web::Request req;
  req.query = "bbox=" + shortestDouble(west) + "," + shortestDouble(south) + "," + shortestDouble(east) + "," +
              shortestDouble(north);
  web::Response res = web::settle(web::handleRail(req));
  if (res.status == 400) return;  // a box parseBox refuses (its own target checks those)
  check(res.status == 200);
  const std::string body(res.bodyText());
  auto doc = nlohmann::json::parse(body, nullptr, false);
  check(!doc.is_discarded() && doc.is_object() && doc.size() == 2);
  const auto& ws = doc["w"];
  const auto& ns = doc["n"];
  check(ws.is_array() && ns.is_array());

  const Cells c{rail::cellIndex(west), rail::cellIndex(east), rail::cellIndex(south), rail::cellIndex(north)};
  std::vector<size_t> want;
  for (size_t i = 0; i < d.Ways.size(); ++i)
    if (wayInCells(d, d.Ways[i], c)) want.push_back(i);
  check(ws.size() == want.size());

  std::vector<uint32_t> order;
  std::vector<bool> seen(d.Lat.size());
  for (size_t k = 0; k < want.size(); ++k) {
    const rail::railWay& w = d.Ways[want[k]];
    const auto& a = ws[k];
    check(a.is_array() && a.size() == 11);
    check(a[0].get<int64_t>() == w.ID && a[1] == w.Kind && a[2] == w.Life && a[3] == w.Flags && a[4] == w.Service &&
          a[5] == w.MaxSpeed);
    // Texts arrive as strict JSON; valid UTF-8 exactly as stored.
    const uint32_t ids[] = {w.Name, w.Ref, w.TrackRef, w.Usage};
    for (int t = 0; t < 4; ++t) {
      check(a[6 + t].is_string());
      const std::string& text = d.text(ids[t]);
      if (isValidUtf8(text)) check(a[6 + t] == text);
    }
    auto nodes = d.nodes(w);
    check(a[10].is_array() && a[10].size() == nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      check(a[10][i] == nodes[i]);
      if (!seen[nodes[i]]) seen[nodes[i]] = true, order.push_back(nodes[i]);
    }
  }
  check(ns.size() == order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const auto& n = ns[i];
    check(n.is_array() && n.size() == 3 && n[0] == order[i] && n[1] == d.Lat[order[i]] && n[2] == d.Lon[order[i]]);
  }
  // The second time from the kept answers, byte for byte.
  check(web::settle(web::handleRail(req)).bodyText() == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes b{std::string_view(reinterpret_cast<const char*>(data), size)};
  const uint8_t how = b.u8(), pick = b.u8(), wide = b.u8(), high = b.u8();
  std::string file = (how & 1) ? rail::encodeRailData(describedNetwork(b)) : std::string(b.in);
  auto read = rail::readRailData(file);
  if (!read) return 0;
  auto d = std::make_shared<const rail::RailData>(std::move(*read));
  rail::publishRail(d, std::make_shared<const rail::RailGrid>(rail::buildGrid(*d)));

  if (!d->Lat.empty()) {
    // A box around one node, up to 0.3° each way, its corner moved by the
    // header so that boxes meet cell borders from every side.
    size_t k = pick % d->Lat.size();
    double lat = d->Lat[k] / 1e7, lon = d->Lon[k] / 1e7;
    double w = wide / 255.0 * 0.3, h = high / 255.0 * 0.3;
    double west = lon - w * (how >> 4) / 15.0, south = lat - h * ((how >> 1) & 7) / 7.0;
    checkAnswer(*d, west, south, west + w, south + h);
  }
  checkAnswer(*d, 13.40, 52.50, 13.41, 52.51);
  rail::resetRailStatus();
  return 0;
}
