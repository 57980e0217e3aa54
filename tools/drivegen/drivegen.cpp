#include "drivegen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <optional>
#include <random>
#include <unordered_map>

namespace drivegen {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLookM = 1500;    // how far ahead a continuation must lead to count as a through route
constexpr int kLookSteps = 20000;  // bound on the segments one look-ahead visits
constexpr double kStopGapM = 300;  // no intermediate stop this close to another stop or the end
constexpr double kEndDwellS = 10;  // standing at the start and at the end
constexpr int kMaxReversals = 1000;
constexpr double kLeadInRadiusM = 400;  // tightest bend of a lead-in
constexpr double kLeadInStepM = 5;      // its straight pieces
constexpr double kDenseRadiusM = 30;    // the ways counted around a dense start
constexpr double kBackMinM = 100;       // a turn-back drives back at least this far, or is left out
constexpr double kBackMaxM = 600;       // and at most this far

// Random numbers that are the same on every platform: std::mt19937_64 is
// fixed by the standard, the conversions to doubles are our own.
class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  double uniform() { return static_cast<double>(g_() >> 11) * 0x1.0p-53; }  // [0, 1)
  double uniform(double a, double b) { return a + (b - a) * uniform(); }
  double normal() {
    double u1 = 1 - uniform();  // (0, 1]
    double u2 = uniform();
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * kPi * u2);
  }
  size_t below(size_t n) { return std::min(n - 1, static_cast<size_t>(uniform() * static_cast<double>(n))); }

 private:
  std::mt19937_64 g_;
};

// The seed of one of a drive's random streams.
uint64_t streamSeed(uint64_t seed, uint64_t stream) {
  uint64_t z = seed + stream * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// One straight stretch of the route, driven from (x0, y0) in direction (ux, uy).
struct Piece {
  double x0 = 0, y0 = 0, ux = 0, uy = 0, len = 0;
  double s0 = 0;      // distance driven at its start
  int64_t wayId = 0;  // 0 = no track (lead-in)
  bool tunnel = false;
  double vmax = 0;  // m/s
  // Where on the graph it starts: segment, direction and distance from the
  // segment's node a (track pieces only).
  uint32_t seg = 0;
  int dir = 1;
  double t = 0;
};

struct Cont {
  uint32_t seg;
  int dir;
  double cos;  // of the turn onto it
  bool sameWay;
};

class Router {
 public:
  Router(const TrackGraph& g, const Options& o)
      : g_(g), cosTurn_(std::cos(o.maxTurnDeg * kPi / 180)), cosBend_(std::cos(o.maxBendDeg * kPi / 180)) {}

  // The segments a train on `seg` in direction `dir` may pass onto at its
  // exit node, straightest first.
  void continuations(uint32_t seg, int dir, std::vector<Cont>& out) const {
    out.clear();
    const Seg& s = g_.segs()[seg];
    uint32_t n = g_.exitNode(seg, dir);
    double ux, uy;
    g_.travel(seg, dir, ux, uy);
    for (uint32_t s2 : g_.nodes()[n].segs) {
      if (s2 == seg) continue;
      const Seg& t = g_.segs()[s2];
      int d2 = t.a == n ? 1 : -1;
      double c = ux * t.ux * d2 + uy * t.uy * d2;
      bool same = t.way == s.way;
      if (c >= (same ? cosBend_ : cosTurn_)) out.push_back({s2, d2, c, same});
    }
    std::stable_sort(out.begin(), out.end(), [](const Cont& a, const Cont& b) {
      return a.cos != b.cos ? a.cos > b.cos : a.sameWay > b.sameWay;
    });
  }

  // How far a train can drive on without reversing, starting with `first`
  // metres left on `seg`, up to `budget`.
  double lookahead(uint32_t seg, int dir, double first, double budget) {
    struct Entry {
      uint32_t seg;
      int dir;
      double d;
    };
    std::vector<Entry> stack{{seg, dir, first}};
    double best = 0;
    int steps = 0;
    while (!stack.empty() && steps++ < kLookSteps) {
      Entry e = stack.back();
      stack.pop_back();
      if (e.d >= budget) return budget;
      best = std::max(best, e.d);
      continuations(e.seg, e.dir, conts_);
      // The straightest continuation is tried first.
      for (auto it = conts_.rbegin(); it != conts_.rend(); ++it)
        stack.push_back({it->seg, it->dir, e.d + g_.segs()[it->seg].len});
    }
    return best;
  }

  // How far a train entering `seg` in direction `dir`, with `first` metres
  // of it ahead, drives on along the straightest continuations while the
  // spread of its direction of travel stays within `spread` radians; up to
  // `budget`.
  double straightRun(uint32_t seg, int dir, double first, double spread, double budget) {
    double ux, uy;
    g_.travel(seg, dir, ux, uy);
    const double h0 = std::atan2(ux, uy);
    double lo = 0, hi = 0, d = first;
    while (d < budget) {
      continuations(seg, dir, conts_);
      if (conts_.empty()) return d;
      seg = conts_.front().seg;
      dir = conts_.front().dir;
      g_.travel(seg, dir, ux, uy);
      double a = std::remainder(std::atan2(ux, uy) - h0, 2 * kPi);
      lo = std::min(lo, a), hi = std::max(hi, a);
      if (hi - lo > spread) return d;
      d += g_.segs()[seg].len;
    }
    return budget;
  }

 private:
  const TrackGraph& g_;
  double cosTurn_, cosBend_;
  std::vector<Cont> conts_;
};

double left(const Seg& s, int dir, double t) { return dir > 0 ? s.len - t : t; }

// The drivable segments a drive may start on.
std::vector<uint32_t> startPool(const TrackGraph& g, StartAt at) {
  std::vector<uint32_t> pool;
  for (uint32_t i = 0; i < g.segs().size(); ++i) {
    uint8_t svc = g.way(g.segs()[i]).Service;
    bool ok = at == StartAt::any || at == StartAt::dense ||
              ((at == StartAt::main || at == StartAt::straight) && svc == rail::serviceNone) ||
              (at == StartAt::yard && svc >= rail::serviceSiding && svc <= rail::serviceSpur);
    if (ok) pool.push_back(i);
  }
  return pool;
}

struct Start {
  uint32_t seg = 0;
  int dir = 1;
  double t = 0;
  double straight = 0;  // StartAt::straight: the straight run ahead
  int dense = 0;        // StartAt::dense: the ways within kDenseRadiusM
};

// How many distinct drivable ways pass within a radius of a plane point,
// through a grid of cells as large as the radius.
class Density {
 public:
  Density(const TrackGraph& g, double radius) : g_(g), r_(radius) {
    for (uint32_t i = 0; i < g.segs().size(); ++i) {
      const Seg& s = g.segs()[i];
      const Node &a = g.nodes()[s.a], &b = g.nodes()[s.b];
      for (int64_t cx = cell(std::min(a.x, b.x)); cx <= cell(std::max(a.x, b.x)); ++cx)
        for (int64_t cy = cell(std::min(a.y, b.y)); cy <= cell(std::max(a.y, b.y)); ++cy)
          cells_[key(cx, cy)].push_back(i);
    }
  }

  int waysNear(double x, double y) {
    ways_.clear();
    for (int64_t cx = cell(x) - 1; cx <= cell(x) + 1; ++cx) {
      for (int64_t cy = cell(y) - 1; cy <= cell(y) + 1; ++cy) {
        auto it = cells_.find(key(cx, cy));
        if (it == cells_.end()) continue;
        for (uint32_t i : it->second) {
          const Seg& s = g_.segs()[i];
          double ax = x - g_.nodes()[s.a].x, ay = y - g_.nodes()[s.a].y;
          double along = std::clamp(ax * s.ux + ay * s.uy, 0.0, s.len);
          if (std::hypot(ax - along * s.ux, ay - along * s.uy) <= r_ &&
              std::find(ways_.begin(), ways_.end(), s.way) == ways_.end())
            ways_.push_back(s.way);
        }
      }
    }
    return static_cast<int>(ways_.size());
  }

 private:
  int64_t cell(double v) const { return static_cast<int64_t>(std::floor(v / r_)); }
  static int64_t key(int64_t cx, int64_t cy) { return cx * 0x100000000ll + cy; }

  const TrackGraph& g_;
  double r_;
  std::unordered_map<int64_t, std::vector<uint32_t>> cells_;
  std::vector<uint32_t> ways_;
};

// A start at the beginning of a main-line segment from which the route runs
// straight for o.straightM metres: one of all such places, or when there is
// none the one with the longest straight run.
Start pickStraight(const TrackGraph& g, const Options& o, const std::vector<uint32_t>& pool, Router& router, Rng& rng) {
  const double spread = o.straightDeg * kPi / 180, need = std::max(o.straightM, std::min(o.lengthM, kLookM));
  std::vector<Start> found;
  Start best;
  best.straight = -1;
  for (uint32_t seg : pool) {
    const Seg& s = g.segs()[seg];
    for (int dir = 1; dir >= -1; dir -= 2) {
      Start st{seg, dir, dir > 0 ? 0 : s.len, router.straightRun(seg, dir, s.len, spread, o.straightM)};
      if (st.straight >= o.straightM && router.lookahead(seg, dir, s.len, need) >= need) found.push_back(st);
      if (found.empty() && st.straight > best.straight) best = st;
    }
  }
  return found.empty() ? best : found[rng.below(found.size())];
}

Result<Start> pickStart(const TrackGraph& g, const Options& o, Router& router, Rng& rng) {
  // A dense place is mostly in a station or yard, where the track ends
  // sooner: a third of that is enough there.
  double need = std::min(o.lengthM, kLookM) / (o.start == StartAt::dense ? 3 : 1);
  if (o.start == StartAt::point) {
    double x, y;
    g.plane().toXY(o.startLat, o.startLon, x, y);
    Start st;
    if (!g.nearest(x, y, st.seg, st.t)) return fail("drivegen: keine befahrbaren Gleise in den Daten.");
    const Seg& s = g.segs()[st.seg];
    double px = g.nodes()[s.a].x + st.t * s.ux - x, py = g.nodes()[s.a].y + st.t * s.uy - y;
    if (std::hypot(px, py) > 200) return fail("drivegen: kein Gleis innerhalb 200 m vom Startpunkt.");
    st.dir = rng.uniform() < 0.5 ? 1 : -1;
    double ahead = router.lookahead(st.seg, st.dir, left(s, st.dir, st.t), need);
    if (ahead < need && router.lookahead(st.seg, -st.dir, left(s, -st.dir, st.t), need) > ahead) st.dir = -st.dir;
    return st;
  }
  std::vector<uint32_t> pool = startPool(g, o.start);
  if (o.start == StartAt::straight && !pool.empty()) return pickStraight(g, o, pool, router, rng);
  double total = 0;
  for (uint32_t i : pool) total += g.segs()[i].len;
  if (pool.empty() || total <= 0)
    return fail(o.start == StartAt::any ? "drivegen: keine befahrbaren Gleise in den Daten."
                                        : "drivegen: keine Gleise dieser Art zum Starten.");
  // A random place, by length, from which the train can drive on far enough
  // (for a dense start: with enough ways around it); after many tries the
  // best one seen (for a dense start the one leading on farthest of the
  // densest up to the count asked).
  std::optional<Density> density;
  if (o.start == StartAt::dense) density.emplace(g, kDenseRadiusM);
  Start best;
  double bestAhead = -1;
  best.dense = -1;
  for (int attempt = 0; attempt < (density ? 20000 : 200); ++attempt) {
    double r = rng.uniform() * total;
    size_t k = 0;
    while (k + 1 < pool.size() && r >= g.segs()[pool[k]].len) r -= g.segs()[pool[k++]].len;
    Start st{pool[k], rng.uniform() < 0.5 ? 1 : -1, std::min(r, g.segs()[pool[k]].len)};
    const Seg& s = g.segs()[st.seg];
    if (density) {
      st.dense = density->waysNear(g.nodes()[s.a].x + st.t * s.ux, g.nodes()[s.a].y + st.t * s.uy);
      int have = std::min(st.dense, o.denseWays), bestHave = std::min(best.dense, o.denseWays);
      if (have < bestHave) continue;
      if (have > bestHave) bestAhead = -1;
    }
    for (int flip = 0; flip < 2; ++flip, st.dir = -st.dir) {
      double ahead = router.lookahead(st.seg, st.dir, left(s, st.dir, st.t), need);
      if (ahead >= need && (!density || st.dense >= o.denseWays)) return st;
      if (ahead > bestAhead) bestAhead = ahead, best = st;
    }
  }
  return best;
}

struct Route {
  std::vector<Piece> pieces;
  std::vector<std::pair<double, double>> stops;  // (distance, dwell s), in order
  double length = 0;
  int reversals = 0;
  int intermediate = 0;  // stops that are no reversal
  int turnBacks = 0;
  int wayChanges = 0;
  double straight = 0;
  int dense = 0;

  void add(const Piece& p) {
    if (!pieces.empty() && pieces.back().wayId != 0 && pieces.back().wayId != p.wayId) ++wayChanges;
    pieces.push_back(p);
  }

  // Drives the stretch between distances a and b of the pieces driven so
  // far once more, backwards (a > b) or forwards (a < b), starting at
  // distance `s`, and no further than the route's length. Returns the
  // distance reached.
  double retrace(double a, double b, double s) {
    const bool back = a > b;
    const double lo = std::min(a, b), hi = std::max(a, b);
    std::vector<Piece> out;
    for (const Piece& p : pieces) {
      double from = std::max(p.s0, lo), to = std::min(p.s0 + p.len, hi);
      if (to - from <= 1e-9) continue;
      Piece q = p;
      double at = back ? to - p.s0 : from - p.s0;  // where on p the new piece starts
      q.x0 = p.x0 + at * p.ux, q.y0 = p.y0 + at * p.uy;
      q.t = p.t + p.dir * at;
      q.len = to - from;
      if (back) q.ux = -p.ux, q.uy = -p.uy, q.dir = -p.dir;
      out.push_back(q);
    }
    if (back) std::reverse(out.begin(), out.end());
    for (Piece& q : out) {
      if (s >= length) break;
      q.s0 = s;
      q.len = std::min(q.len, length - s);
      s += q.len;
      add(q);
    }
    return s;
  }
};

Piece trackPiece(const TrackGraph& g, uint32_t seg, int dir, double t, double len, double s0, double defaultKmh) {
  const Seg& s = g.segs()[seg];
  const rail::railWay& w = g.way(s);
  const Node& a = g.nodes()[s.a];
  Piece p;
  p.x0 = a.x + t * s.ux;
  p.y0 = a.y + t * s.uy;
  p.ux = s.ux * dir;
  p.uy = s.uy * dir;
  p.len = len;
  p.s0 = s0;
  p.wayId = w.ID;
  p.tunnel = (w.Flags & rail::flagTunnel) != 0;
  p.vmax = (w.MaxSpeed > 0 ? w.MaxSpeed : defaultKmh) / 3.6;
  p.seg = seg;
  p.dir = dir;
  p.t = t;
  return p;
}

Result<Route> buildRoute(const TrackGraph& g, const Options& o) {
  Rng rng(streamSeed(o.seed, 1));
  Router router(g, o);
  auto start = pickStart(g, o, router, rng);
  if (!start) return std::unexpected(start.error());
  uint32_t seg = start->seg;
  int dir = start->dir;
  double t = start->t;

  Route r;
  r.length = o.leadInM + o.lengthM;
  r.straight = start->straight;
  r.dense = start->dense;
  double s = 0;
  if (o.leadInM > 0) {
    // A run on no mapped track that leads into the start of the track: gentle
    // bends (radius 400 m or more, a new one every 100 m) drawn backwards
    // from the start, so it meets the track along its direction.
    Rng bend(streamSeed(o.seed, 4));
    Piece first = trackPiece(g, seg, dir, t, 0, 0, o.defaultKmh);
    std::vector<std::pair<double, double>> pts{{first.x0, first.y0}};
    double hx = -first.ux, hy = -first.uy, curv = 0;
    for (double done = 0; done < o.leadInM;) {
      if (std::fmod(done, 100) < 1e-9) curv = bend.uniform(-1, 1) / kLeadInRadiusM;
      double step = std::min(kLeadInStepM, o.leadInM - done);
      double a = curv * step, c = std::cos(a), sn = std::sin(a);
      double nx = hx * c - hy * sn, ny = hx * sn + hy * c;
      hx = nx, hy = ny;
      pts.push_back({pts.back().first + hx * step, pts.back().second + hy * step});
      done += step;
    }
    for (size_t i = pts.size() - 1; i > 0; --i) {
      Piece p = first;
      p.x0 = pts[i].first, p.y0 = pts[i].second;
      double dx = pts[i - 1].first - p.x0, dy = pts[i - 1].second - p.y0;
      p.len = std::hypot(dx, dy);
      p.ux = dx / p.len, p.uy = dy / p.len;
      p.s0 = s;
      p.wayId = 0;
      p.tunnel = false;
      p.vmax = o.defaultKmh / 3.6;
      r.pieces.push_back(p);
      s += p.len;
    }
    s = o.leadInM;
  }
  // Turn-backs on open track: one in the middle half of each of
  // o.turnBacks equal parts of the drive; how far back, and whether the
  // train then drives forward again, from a random stream of their own.
  Rng turnRng(streamSeed(o.seed, 5));
  std::vector<double> turnAt;
  for (int k = 0; k < o.turnBacks; ++k)
    turnAt.push_back(o.leadInM + o.lengthM * (k + turnRng.uniform(0.25, 0.75)) / o.turnBacks);
  size_t nextTurn = 0;
  double lastTurn = o.leadInM;  // the last change of direction, or the start of the track
  const double straightEnd = o.leadInM + r.straight;

  std::vector<Cont> conts;
  std::vector<double> ahead;
  while (s < r.length) {
    const Seg& sg = g.segs()[seg];
    double until = r.length - s;
    if (nextTurn < turnAt.size()) until = std::max(0.0, std::min(until, turnAt[nextTurn] - s));
    double take = std::min(left(sg, dir, t), until);
    if (take > 0) {
      r.add(trackPiece(g, seg, dir, t, take, s, o.defaultKmh));
      s += take;
      t += dir * take;
    }
    if (s >= r.length) break;
    if (nextTurn < turnAt.size() && s >= turnAt[nextTurn] - 1e-9) {
      // A turn-back: stop and drive back over the track just driven (not
      // past the last change of direction); then either stop again and
      // drive forward over the same track to here and on, or carry on the
      // other way from there.
      ++nextTurn;
      double back = std::min({turnRng.uniform(kBackMinM, kBackMaxM), s - lastTurn - 50, r.length - s});
      bool forwardAgain = turnRng.uniform() < 0.5;
      if (back < kBackMinM) continue;
      ++r.turnBacks;
      ++r.reversals;
      r.stops.push_back({s, 0});
      const double turn = s;
      s = r.retrace(turn, turn - back, s);
      if (s >= r.length) break;
      if (forwardAgain) {
        ++r.reversals;
        r.stops.push_back({s, 0});
        lastTurn = s;
        s = r.retrace(turn - back, turn, s);  // the graph position is still the one at `turn`
      } else {
        const Piece& p = r.pieces.back();
        seg = p.seg, dir = p.dir, t = p.t + p.dir * p.len;
        lastTurn = turn;
      }
      continue;
    }
    router.continuations(seg, dir, conts);
    if (conts.empty()) {
      // End of track: stop and drive back.
      if (++r.reversals > kMaxReversals) {
        r.length = s;
        break;
      }
      r.stops.push_back({s, 0});
      dir = -dir;
      lastTurn = s;
      continue;
    }
    if (s < straightEnd) {
      // The straight run found at the start goes on the straightest way.
      seg = conts.front().seg;
      dir = conts.front().dir;
      t = dir > 0 ? 0 : g.segs()[seg].len;
      continue;
    }
    // Continuations that lead on far enough; without any, the farthest.
    double need = std::min(r.length - s, kLookM);
    ahead.clear();
    double most = 0;
    for (const Cont& c : conts) {
      const Seg& cs = g.segs()[c.seg];
      ahead.push_back(router.lookahead(c.seg, c.dir, cs.len, need));
      most = std::max(most, ahead.back());
    }
    std::vector<size_t> viable;
    for (size_t i = 0; i < conts.size(); ++i)
      if (ahead[i] >= std::min(need, most)) viable.push_back(i);
    // The straightest is the usual way on; now and then a diverging track.
    size_t pick = viable.front();
    if (viable.size() > 1 && rng.uniform() < o.switchProb) pick = viable[1 + rng.below(viable.size() - 1)];
    seg = conts[pick].seg;
    dir = conts[pick].dir;
    t = dir > 0 ? 0 : g.segs()[seg].len;
  }

  // Dwell times: reversals 30 to 90 s; intermediate stops at random spacing,
  // away from other stops and the ends.
  for (auto& st : r.stops) st.second = rng.uniform(30, 90);
  if (o.stopEveryM > 0) {
    std::vector<std::pair<double, double>> extra;
    double at = o.leadInM;
    while (true) {
      at += -std::log(1 - rng.uniform()) * o.stopEveryM;
      double dwell = rng.uniform(20, 60);
      if (at > r.length - kStopGapM) break;
      if (at < o.leadInM + kStopGapM) continue;
      bool clear = true;
      for (const auto& st : r.stops) clear = clear && std::abs(st.first - at) >= kStopGapM;
      for (const auto& st : extra) clear = clear && std::abs(st.first - at) >= kStopGapM;
      if (clear) extra.push_back({at, dwell});
    }
    r.intermediate = static_cast<int>(extra.size());
    r.stops.insert(r.stops.end(), extra.begin(), extra.end());
    std::sort(r.stops.begin(), r.stops.end());
  }
  return r;
}

// The speed profile on a grid of distances: at most 1 m apart, with every
// stop on a grid point.
struct Profile {
  std::vector<double> s, v;        // m, m/s
  std::vector<double> tArr, tDep;  // arrival and departure time at each point
};

Profile speedProfile(const Route& r, const Options& o) {
  Profile p;
  auto n = static_cast<size_t>(std::floor(r.length));
  for (size_t i = 0; i <= n; ++i) p.s.push_back(static_cast<double>(i));
  for (const auto& st : r.stops) p.s.push_back(st.first);
  p.s.push_back(r.length);
  std::sort(p.s.begin(), p.s.end());
  p.s.erase(std::unique(p.s.begin(), p.s.end(), [](double a, double b) { return b - a < 1e-6; }), p.s.end());
  // A stop value merged into a grid point close below it becomes that point.
  std::vector<double> dwell(p.s.size(), 0);
  dwell.front() = kEndDwellS;
  dwell.back() = kEndDwellS;
  for (const auto& st : r.stops) {
    size_t i = static_cast<size_t>(std::upper_bound(p.s.begin(), p.s.end(), st.first + 1e-6) - p.s.begin()) - 1;
    dwell[i] = st.second;
  }

  // The limit at a point holds for every piece within 1 m of it, so a speed
  // between two points is below the limit of either.
  size_t m = p.s.size();
  std::vector<double> lim(m, 1e9);
  size_t first = 0;
  for (size_t i = 0; i < m; ++i) {
    while (first < r.pieces.size() && r.pieces[first].s0 + r.pieces[first].len < p.s[i] - 1) ++first;
    for (size_t k = first; k < r.pieces.size() && r.pieces[k].s0 <= p.s[i] + 1; ++k)
      lim[i] = std::min(lim[i], r.pieces[k].vmax);
  }
  p.v.assign(m, 0);
  for (size_t i = 1; i < m; ++i) {
    double ds = p.s[i] - p.s[i - 1];
    p.v[i] = dwell[i] > 0 ? 0 : std::min(lim[i], std::sqrt(p.v[i - 1] * p.v[i - 1] + 2 * o.accel * ds));
  }
  p.v.back() = 0;
  for (size_t i = m - 1; i-- > 0;) {
    double ds = p.s[i + 1] - p.s[i];
    p.v[i] = std::min(p.v[i], std::sqrt(p.v[i + 1] * p.v[i + 1] + 2 * o.brake * ds));
  }
  p.tArr.assign(m, 0);
  p.tDep.assign(m, 0);
  p.tDep[0] = dwell[0];
  for (size_t i = 1; i < m; ++i) {
    double ds = p.s[i] - p.s[i - 1];
    double vm = (p.v[i - 1] + p.v[i]) / 2;
    p.tArr[i] = p.tDep[i - 1] + (vm > 0 ? ds / vm : 0);
    p.tDep[i] = p.tArr[i] + dwell[i];
  }
  return p;
}

double wrapHeading(double h) {
  h = std::fmod(h, 2 * kPi);
  return h < 0 ? h + 2 * kPi : h;
}

}  // namespace

Result<Drive> generate(const TrackGraph& g, const Options& o) {
  if (g.segs().empty()) return fail("drivegen: keine befahrbaren Gleise in den Daten.");
  auto route = buildRoute(g, o);
  if (!route) return std::unexpected(route.error());
  const Route& r = *route;
  Profile prof = speedProfile(r, o);

  Drive d;
  d.reversals = r.reversals;
  d.turnBacks = r.turnBacks;
  d.straightM = r.straight;
  d.denseWays = r.dense;
  d.wayChanges = r.wayChanges;
  d.stops = r.intermediate;

  Rng offRng(streamSeed(o.seed, 2));
  if (o.fixedOffset) {
    d.offE0 = o.offE;
    d.offN0 = o.offN;
  } else {
    double len = offRng.uniform(o.offsetMinM, o.offsetMaxM), ang = offRng.uniform(0, 2 * kPi);
    d.offE0 = len * std::sin(ang);
    d.offN0 = len * std::cos(ang);
  }
  d.driftAngle = offRng.uniform(0, 2 * kPi);
  double dc = o.driftPerKm / 1000 * std::cos(d.driftAngle), ds = o.driftPerKm / 1000 * std::sin(d.driftAngle);
  const double sx0 = r.pieces.front().x0, sy0 = r.pieces.front().y0;

  // Noise knots every noiseLenM metres driven, blended so the spread stays
  // the same between them.
  Rng noiseRng(streamSeed(o.seed, 3));
  double knotLen = std::max(o.noiseLenM, 0.1);
  auto knots = static_cast<size_t>(r.length / knotLen) + 2;
  std::vector<double> nx(knots), ny(knots);
  for (size_t k = 0; k < knots; ++k)
    nx[k] = noiseRng.normal() * o.noiseSigmaM, ny[k] = noiseRng.normal() * o.noiseSigmaM;

  size_t gi = 0, pi = 0;
  double tEnd = prof.tDep.back();
  for (uint64_t k = 0;; ++k) {
    double T = static_cast<double>(k) * o.sampleS;
    if (T > tEnd + 1e-9) break;
    while (gi + 1 < prof.s.size() && prof.tArr[gi + 1] <= T) ++gi;
    double s, v;
    if (T < prof.tDep[gi] || gi + 1 == prof.s.size()) {
      s = prof.s[gi];  // standing
      v = 0;
    } else {
      double v0 = prof.v[gi], v1 = prof.v[gi + 1], len = prof.s[gi + 1] - prof.s[gi];
      double acc = (v1 * v1 - v0 * v0) / (2 * len);
      double tau = T - prof.tDep[gi];
      s = std::min(prof.s[gi + 1], prof.s[gi] + v0 * tau + acc * tau * tau / 2);
      v = std::max(0.0, v0 + acc * tau);
    }
    // The piece that holds s; at a reversal the one that starts there.
    while (pi + 1 < r.pieces.size() && r.pieces[pi + 1].s0 <= s) ++pi;
    const Piece& p = r.pieces[pi];
    double along = std::clamp(s - p.s0, 0.0, p.len);
    double x = p.x0 + along * p.ux, y = p.y0 + along * p.uy;
    double oe = d.offE0 + dc * (x - sx0) - ds * (y - sy0);
    double on = d.offN0 + ds * (x - sx0) + dc * (y - sy0);
    double kf = s / knotLen;
    auto kn = std::min(static_cast<size_t>(kf), knots - 2);
    double f = kf - static_cast<double>(kn), w0 = 1 - f, w1 = f, norm = std::sqrt(w0 * w0 + w1 * w1);
    double ex = (w0 * nx[kn] + w1 * nx[kn + 1]) / norm, ey = (w0 * ny[kn] + w1 * ny[kn + 1]) / norm;

    Sample smp;
    smp.time = T;
    g.plane().toLatLon(x + oe + ex, y + on + ey, smp.lat, smp.lon);
    g.plane().toLatLon(x, y, smp.trueLat, smp.trueLon);
    smp.kmh = v * 3.6;
    smp.heading = wrapHeading(std::atan2(p.ux, p.uy));
    smp.tunnel = p.tunnel;
    smp.way = p.wayId;
    smp.dist = s;
    smp.offE = oe;
    smp.offN = on;
    d.samples.push_back(smp);
  }
  return d;
}

void writeDrive(std::ostream& out, const Drive& d, const std::string& loco, const std::string& header) {
  if (!header.empty()) out << "# " << header << "\n";
  char buf[512];
  bool first = true;
  for (const Sample& s : d.samples) {
    int n = std::snprintf(buf, sizeof buf,
                          "{\"time\":%.2f,\"lat\":%.8f,\"lon\":%.8f,\"speed\":%.2f,\"heading\":%.5f,\"tunnel\":%s,"
                          "\"gradient\":0",
                          s.time, s.lat, s.lon, s.kmh, s.heading, s.tunnel ? "true" : "false");
    out.write(buf, n);
    if (first) {
      // The locomotive name is JSON-escaped only for quotes and backslashes;
      // it comes from the command line.
      out << ",\"loco\":\"";
      for (char c : loco) {
        if (c == '"' || c == '\\') out << '\\';
        out << c;
      }
      out << '"';
      first = false;
    }
    n = std::snprintf(
        buf, sizeof buf,
        ",\"trueLat\":%.8f,\"trueLon\":%.8f,\"trueWay\":%lld,\"dist\":%.2f,\"offE\":%.2f,\"offN\":%.2f}\n", s.trueLat,
        s.trueLon, static_cast<long long>(s.way), s.dist, s.offE, s.offN);
    out.write(buf, n);
  }
}

}  // namespace drivegen
