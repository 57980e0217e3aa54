/*
 * Turns the drivable ways of a RailData into nodes and straight segments on a flat metric plane,
 * and finds the segment nearest to a point. The constructor first fixes the plane's origin, then
 * builds the segments, since every length and direction depends on that origin. Ways become
 * connected by sharing a data node, which gets one graph node however many ways use it.
 */
#include "track.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace drivegen {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMetresPerDegree = 111320;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// The shift binds tighter than the &: with a mask of 17, Kind 4 gives 1 and passes, Kind 1 gives 8
// and does not.
bool drivable(const rail::railWay& w, Filter f) { return w.Life == rail::lifeInUse && (f.kinds >> w.Kind & 1); }

}  // namespace

Plane Plane::at(double lat, double lon) {
  Plane p;
  p.lat0 = lat;
  p.lon0 = lon;
  // Degrees of longitude shrink towards the poles: at 60° north one is 55660 m, half of 111320.
  p.kx = kMetresPerDegree * std::cos(lat * kPi / 180);
  return p;
}

void Plane::toXY(double lat, double lon, double& x, double& y) const {
  x = (lon - lon0) * kx;
  y = (lat - lat0) * ky;
}

void Plane::toLatLon(double x, double y, double& lat, double& lon) const {
  lat = lat0 + y / ky;
  lon = lon0 + x / kx;
}

TrackGraph::TrackGraph(const rail::RailData& d, Filter f) : d_(d) {
  // The middle of the drivable nodes is the plane's origin.
  double minLat = 1e9, maxLat = -1e9, minLon = 1e9, maxLon = -1e9;
  for (const auto& w : d.Ways) {
    if (!drivable(w, f)) continue;
    for (uint32_t n : d.nodes(w)) {
      double lat = d.Lat[n] / 1e7, lon = d.Lon[n] / 1e7;
      minLat = std::min(minLat, lat), maxLat = std::max(maxLat, lat);
      minLon = std::min(minLon, lon), maxLon = std::max(maxLon, lon);
    }
  }
  // Still the starting values, so no way passed the filter. The graph stays empty and nearest()
  // returns false.
  if (minLat > maxLat) return;
  plane_ = Plane::at((minLat + maxLat) / 2, (minLon + maxLon) / 2);

  std::vector<uint32_t> graphNode(d.Lat.size(), kNone);
  auto nodeOf = [&](uint32_t n) {
    if (graphNode[n] == kNone) {
      graphNode[n] = static_cast<uint32_t>(nodes_.size());
      Node g;
      plane_.toXY(d.Lat[n] / 1e7, d.Lon[n] / 1e7, g.x, g.y);
      nodes_.push_back(std::move(g));
    }
    return graphNode[n];
  };
  for (uint32_t wi = 0; wi < d.Ways.size(); ++wi) {
    const auto& w = d.Ways[wi];
    if (!drivable(w, f)) continue;
    auto ns = d.nodes(w);
    uint32_t prev = nodeOf(ns[0]);
    for (size_t i = 1; i < ns.size(); ++i) {
      uint32_t cur = nodeOf(ns[i]);
      double dx = nodes_[cur].x - nodes_[prev].x, dy = nodes_[cur].y - nodes_[prev].y;
      double len = std::hypot(dx, dy);
      // Skipping also avoids a division by zero below. As prev stays put, several tiny steps add
      // up until they reach 1 cm.
      if (cur == prev || len < 0.01) continue;  // the same place: go on from the earlier node
      Seg s{prev, cur, wi, len, dx / len, dy / len};
      auto id = static_cast<uint32_t>(segs_.size());
      segs_.push_back(s);
      nodes_[prev].segs.push_back(id);
      nodes_[cur].segs.push_back(id);
      prev = cur;
    }
  }
}

// Tries every segment, clamping the foot point to its ends. On a tie the lower index wins; on
// false seg and t are untouched.
bool TrackGraph::nearest(double x, double y, uint32_t& seg, double& t) const {
  double best = std::numeric_limits<double>::infinity();
  for (uint32_t i = 0; i < segs_.size(); ++i) {
    const Seg& s = segs_[i];
    double ax = x - nodes_[s.a].x, ay = y - nodes_[s.a].y;
    double along = std::clamp(ax * s.ux + ay * s.uy, 0.0, s.len);
    double d = std::hypot(ax - along * s.ux, ay - along * s.uy);
    if (d < best) best = d, seg = i, t = along;
  }
  return best < std::numeric_limits<double>::infinity();
}

}  // namespace drivegen
