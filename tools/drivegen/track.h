// drivegen's own track graph: the drivable railway pieces of a RailData in a
// flat metric plane, with the segments at every node, so that a route can be
// driven along connected track. It is deliberately separate from the page's
// matcher: the drives it makes are the truth the matcher is measured against.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rail/rail_data.h"

namespace drivegen {

// A local plane: metres east (x) and north (y) of an origin, with the east
// scale of the origin's latitude (111320 m per degree).
struct Plane {
  double lat0 = 0, lon0 = 0, kx = 111320, ky = 111320;
  static Plane at(double lat, double lon);
  void toXY(double lat, double lon, double& x, double& y) const;
  void toLatLon(double x, double y, double& lat, double& lon) const;
};

// One straight piece of a way between two consecutive nodes.
struct Seg {
  uint32_t a = 0, b = 0;  // graph nodes, in the way's order
  uint32_t way = 0;       // index into RailData::Ways
  double len = 0;         // m
  double ux = 0, uy = 0;  // unit vector a -> b
};

struct Node {
  double x = 0, y = 0;
  std::vector<uint32_t> segs;  // segments that start or end here
};

// Which ways are drivable: in use (Life 0) and of one of the allowed kinds
// (bit 1 << Kind).
struct Filter {
  uint32_t kinds = 0x3F;
};

class TrackGraph {
 public:
  // Builds the graph of the ways `f` lets through. The plane's origin is the
  // middle of those ways' nodes. Two nodes of one way closer than 1 cm are one
  // place: the chain continues from the earlier node.
  TrackGraph(const rail::RailData& d, Filter f);

  const rail::RailData& data() const { return d_; }
  const Plane& plane() const { return plane_; }
  std::span<const Node> nodes() const { return nodes_; }
  std::span<const Seg> segs() const { return segs_; }
  const rail::railWay& way(const Seg& s) const { return d_.Ways[s.way]; }

  // The node at which a segment driven in direction dir (+1 a->b, -1 b->a)
  // ends, and its travel direction.
  uint32_t exitNode(uint32_t seg, int dir) const { return dir > 0 ? segs_[seg].b : segs_[seg].a; }
  void travel(uint32_t seg, int dir, double& ux, double& uy) const {
    ux = segs_[seg].ux * dir;
    uy = segs_[seg].uy * dir;
  }

  // The segment nearest to a plane point and the distance along it (from a)
  // of the foot point; false when the graph is empty.
  bool nearest(double x, double y, uint32_t& seg, double& t) const;

 private:
  const rail::RailData& d_;
  Plane plane_;
  std::vector<Node> nodes_;
  std::vector<Seg> segs_;
};

}  // namespace drivegen
