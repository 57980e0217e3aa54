#include "rail/rail_routes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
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
    if (parts < 4) numbers = parseNumber(part, v[parts]) && numbers;
    ++parts;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts != 4) return web::plainError(400, "bbox=west,süd,ost,nord erwartet");
  if (!numbers) return web::plainError(400, "bbox ungültig");
  const double west = v[0], south = v[1], east = v[2], north = v[3];
  if (east - west > 0.3 || north - south > 0.3 || west > east || south > north)
    return web::plainError(400, "bbox zu groß (max. 0,3°)");

  // Per-task buffers, reused from request to request.
  thread_local std::vector<int32_t> ways;
  thread_local std::vector<uint32_t> nodes;
  ways.clear();
  nodes.clear();
  const int64_t x0 = cellIndex(west), x1 = cellIndex(east);
  const int64_t y0 = cellIndex(south), y1 = cellIndex(north);
  for (int64_t x = x0; x <= x1; ++x)
    for (int64_t y = y0; y <= y1; ++y) {
      auto cell = grid->at(static_cast<int32_t>(x), static_cast<int32_t>(y));
      ways.insert(ways.end(), cell.begin(), cell.end());
    }
  std::ranges::sort(ways);
  ways.erase(std::unique(ways.begin(), ways.end()), ways.end());

  std::string body;
  body.reserve(64 + ways.size() * 96);
  body += "{\"w\":[";
  for (size_t i = 0; i < ways.size(); ++i) {
    const railWay& w = data->Ways[static_cast<size_t>(ways[i])];
    if (i) body += ',';
    body += '[';
    appendInt(body, w.ID);
    for (unsigned code : {unsigned{w.Kind}, unsigned{w.Life}, unsigned{w.Flags}, unsigned{w.Service}, unsigned{w.MaxSpeed}}) {
      body += ',';
      appendInt(body, code);
    }
    for (const std::string* s : {&w.Name, &w.Ref, &w.TrackRef, &w.Usage}) {
      body += ',';
      appendJsonString(body, *s);
    }
    body += ",[";
    for (size_t k = 0; k < w.Nodes.size(); ++k) {
      if (k) body += ',';
      appendInt(body, w.Nodes[k]);
    }
    body += "]]";
    nodes.insert(nodes.end(), w.Nodes.begin(), w.Nodes.end());
  }
  body += "],\"n\":[";
  std::ranges::sort(nodes);
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  for (size_t i = 0; i < nodes.size(); ++i) {
    uint32_t n = nodes[i];
    if (i) body += ',';
    body += '[';
    appendInt(body, n);
    body += ',';
    appendInt(body, data->Lat[n]);
    body += ',';
    appendInt(body, data->Lon[n]);
    body += ']';
  }
  body += "]}";
  return json(std::move(body));
}

web::Response handleRailInfo(const web::Request&) {
  std::shared_lock lock(railMu);
  std::string out = "{\"available\":";
  out += railData ? "true" : "false";
  out += ",\"building\":";
  out += railBuilding ? "true" : "false";
  out += ",\"file\":";
  appendJsonString(out, railFile);
  out += ",\"progress\":";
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
