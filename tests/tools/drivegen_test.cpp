// drivegen's drives on a small drawn network: they follow connected track,
// turn no more than 30° at switches, respect the speed limits and the
// acceleration, are sampled every 250 ms, come again from the same seed, carry
// the offset and noise asked for, lead in without track where asked, and
// replay in tsc-sim.
//
// The network (metres east/north of 50° N, 8° E), checked here against its
// own drawing rather than against drivegen's graph:
//
//          9 tram (separate, 300 m north)
//
//                      4 (45°, never reachable from 1)
//                     /
//   8 disused ===2====+=======================2====+====2  (y = 4.5, ends at 3000)
//   (x < 0)      \ 3 (crossover)        7 /         \ 5 siding (20°, buffer stop)
//   =============1===========+===========1=========1===========6 tunnel (to 3500)
//   x = 0       1000        1500        2060       3000
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "console/log.h"
#include "drive.h"
#include "drivegen.h"
#include "rail/extract.h"
#include "support/pbf_writer.h"
#include "support/process.h"

namespace drivegen {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLat0 = 50, kLon0 = 8;
const double kKx = 111320 * std::cos(kLat0 * kPi / 180);

struct Pt {
  double x, y;
};

struct FixWay {
  int64_t id;
  pbfw::tags tags;
  std::vector<Pt> pts;
  double kmh;  // the limit a drive must keep there
};

std::vector<Pt> straight(double x0, double x1, double y, double step) {
  std::vector<Pt> p;
  for (double x = x0; x <= x1 + 1e-9; x += step) p.push_back({x, y});
  return p;
}

std::vector<FixWay> network() {
  std::vector<Pt> a = straight(0, 3000, 0, 100), b = straight(0, 3000, 4.5, 100);
  a.insert(a.begin() + 21, Pt{2060, 0});    // after 2000: end of crossover 7
  b.insert(b.begin() + 11, Pt{1060, 4.5});  // after 1000: end of crossover 3
  const double r20 = 20 * kPi / 180;
  return {
      {1, {{"railway", "rail"}, {"maxspeed", "100"}}, a, 100},
      {2, {{"railway", "rail"}}, b, 80},
      {3, {{"railway", "rail"}, {"service", "crossover"}}, {{1000, 0}, {1060, 4.5}}, 80},
      {4, {{"railway", "rail"}}, {{1500, 0}, {1500 + 150, 150}, {1500 + 300, 300}}, 80},
      {5,
       {{"railway", "rail"}, {"service", "siding"}, {"maxspeed", "30"}},
       {{2500, 4.5},
        {2500 + 100 * std::cos(r20), 4.5 - 100 * std::sin(r20)},
        {2500 + 200 * std::cos(r20), 4.5 - 200 * std::sin(r20)}},
       30},
      {6, {{"railway", "rail"}, {"tunnel", "yes"}, {"maxspeed", "60"}}, straight(3000, 3500, 0, 100), 60},
      {7, {{"railway", "rail"}, {"service", "crossover"}}, {{2000, 4.5}, {2060, 0}}, 80},
      {8, {{"disused:railway", "rail"}}, {{-500, 4.5}, {-250, 4.5}, {0, 4.5}}, 0},
      {9, {{"railway", "tram"}, {"maxspeed", "50"}}, straight(0, 1000, 300, 50), 50},
  };
}

int64_t toE7(double deg) { return std::llround(deg * 1e7); }

// A second network, for straight starts: one line that runs 600 m east,
// bends left by 30° in five 6° steps 50 m apart, runs 2500 m straight, bends
// right by 40° in five 8° steps and runs 1000 m on; 1200 m into the long
// straight a 25° branch leaves it for 2000 m. Headings in degrees clockwise
// from north.
std::vector<FixWay> bendingLine() {
  std::vector<Pt> line{{0, 0}}, branch;
  double heading = 90;
  auto run = [&](double len, double step, double turn, int n) {
    for (int i = 0; i < n; ++i) {
      heading += turn;
      double len1 = std::min(step, len);
      Pt p = line.back();
      line.push_back({p.x + len1 * std::sin(heading * kPi / 180), p.y + len1 * std::cos(heading * kPi / 180)});
    }
  };
  run(600, 100, 0, 6);
  run(250, 50, -6, 5);
  run(1200, 100, 0, 12);
  Pt fork = line.back();
  run(1300, 100, 0, 13);
  run(250, 50, 8, 5);
  run(1000, 100, 0, 10);
  branch.push_back(fork);
  for (int i = 1; i <= 20; ++i)
    branch.push_back({fork.x + i * 100 * std::sin(35 * kPi / 180), fork.y + i * 100 * std::cos(35 * kPi / 180)});
  return {{20, {{"railway", "rail"}}, line, 80}, {21, {{"railway", "rail"}}, branch, 80}};
}

// A network as an .osm.pbf; points at the same place share one node.
std::string writeNetwork(const pbfw::tempDir& dir, const std::vector<FixWay>& net = network(),
                         const std::string& name = "net.osm.pbf") {
  std::map<std::pair<int64_t, int64_t>, int64_t> ids;
  std::vector<pbfw::node> nodes;
  std::vector<pbfw::way> ways;
  for (const FixWay& w : net) {
    pbfw::way pw{w.id, w.tags, {}};
    for (Pt p : w.pts) {
      int64_t lat = toE7(kLat0 + p.y / 111320), lon = toE7(kLon0 + p.x / kKx);
      auto [it, fresh] = ids.try_emplace({lat, lon}, static_cast<int64_t>(ids.size()) + 1);
      if (fresh) nodes.push_back({it->second, lat, lon});
      pw.refs.push_back(it->second);
    }
    ways.push_back(pw);
  }
  pbfw::block b;
  b.dense(nodes).ways(ways);
  return dir.write(name, pbfw::headerBlob() + pbfw::dataBlob(b.bytes()));
}

Pt toPlane(double lat, double lon) { return {(lon - kLon0) * kKx, (lat - kLat0) * 111320}; }

double distToWay(const FixWay& w, Pt p) {
  double best = 1e18;
  for (size_t i = 1; i < w.pts.size(); ++i) {
    Pt a = w.pts[i - 1], b = w.pts[i];
    double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
    double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0);
    best = std::min(best, std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy));
  }
  return best;
}

double angleDiff(double a, double b) {
  double d = std::fmod(std::abs(a - b), 2 * kPi);
  return d > kPi ? 2 * kPi - d : d;
}

// The extracted fixture, shared by all tests.
class DrivegenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new pbfw::tempDir;
    path_ = new std::string(writeNetwork(*dir_));
    setLogSink([](std::string_view) {});
    auto d = rail::extractRail(*path_);
    setLogSink({});
    ASSERT_TRUE(d) << d.error().msg;
    data_ = new rail::RailData(std::move(*d));
    setLogSink([](std::string_view) {});
    auto bent = rail::extractRail(writeNetwork(*dir_, bendingLine(), "bent.osm.pbf"));
    setLogSink({});
    ASSERT_TRUE(bent) << bent.error().msg;
    bent_ = new rail::RailData(std::move(*bent));
  }
  static void TearDownTestSuite() {
    delete bent_;
    delete data_;
    delete path_;
    delete dir_;
  }

  static Drive make(const Options& o, uint32_t kinds = 0x3F, const rail::RailData* data = nullptr) {
    TrackGraph g(data ? *data : *data_, Filter{kinds});
    auto d = generate(g, o);
    EXPECT_TRUE(d) << d.error().msg;
    return d ? *d : Drive{};
  }

  static std::string text(const Drive& d, const Options& o) {
    std::ostringstream s;
    writeDrive(s, d, o.loco, "");
    return s.str();
  }

  static inline pbfw::tempDir* dir_ = nullptr;
  static inline std::string* path_ = nullptr;
  static inline rail::RailData* data_ = nullptr;
  static inline rail::RailData* bent_ = nullptr;
};

TEST_F(DrivegenTest, DrivesFollowConnectedTrackWithinTurnAndSpeedLimits) {
  std::map<int64_t, FixWay> ways;
  for (const FixWay& w : network()) ways[w.id] = w;
  // Ways that share a node: where a drive may pass from one to the other.
  std::set<std::pair<int64_t, int64_t>> joined;
  for (const auto& [i, a] : ways)
    for (const auto& [j, b] : ways)
      for (Pt p : a.pts)
        for (Pt q : b.pts)
          if (i != j && p.x == q.x && p.y == q.y) joined.insert({i, j});

  std::set<int64_t> visited;
  std::set<std::pair<int64_t, int64_t>> passed;
  int reversals = 0;
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Options o;
    o.seed = seed;
    o.lengthM = 6000;
    o.start = seed % 3 == 0 ? StartAt::yard : StartAt::any;
    Drive d = make(o);
    ASSERT_GT(d.samples.size(), 100u);
    EXPECT_EQ(d.samples.front().kmh, 0);
    EXPECT_EQ(d.samples.back().kmh, 0);
    EXPECT_NEAR(d.samples.back().dist, 6000, 1e-6);
    reversals += d.reversals;
    for (size_t i = 0; i < d.samples.size(); ++i) {
      const Sample& s = d.samples[i];
      ASSERT_TRUE(ways.contains(s.way)) << "way " << s.way;
      const FixWay& w = ways[s.way];
      visited.insert(s.way);
      Pt p = toPlane(s.trueLat, s.trueLon);
      ASSERT_LT(distToWay(w, p), 0.01) << "sample " << i << " off its way " << s.way;
      EXPECT_LE(s.kmh, w.kmh + 1e-9) << "sample " << i << " on way " << s.way;
      EXPECT_EQ(s.tunnel, s.way == 6);
      EXPECT_DOUBLE_EQ(s.time, 0.25 * static_cast<double>(i));
      if (i == 0) continue;
      const Sample& r = d.samples[i - 1];
      Pt q = toPlane(r.trueLat, r.trueLon);
      double ds = s.dist - r.dist, dt = s.time - r.time;
      // Moved along the track by the distance the speeds give, with the
      // acceleration and braking the profile allows.
      EXPECT_GE(ds, 0);
      EXPECT_LE(std::hypot(p.x - q.x, p.y - q.y), ds + 1e-3) << "sample " << i;
      EXPECT_NEAR(ds, (s.kmh + r.kmh) / 3.6 / 2 * dt, 0.05 + 0.02 * ds) << "sample " << i;
      EXPECT_LE((s.kmh - r.kmh) / 3.6 / dt, 0.5 + 1e-6) << "sample " << i;
      EXPECT_GE((s.kmh - r.kmh) / 3.6 / dt, -0.7 - 1e-6) << "sample " << i;
      if (s.way != r.way) {
        EXPECT_TRUE(joined.contains({r.way, s.way})) << r.way << " -> " << s.way;
        passed.insert({r.way, s.way});
      }
      // The heading swings by more than 30° only where the train stands to
      // reverse; while it moves it is the direction of travel.
      if (angleDiff(s.heading, r.heading) > 30 * kPi / 180) {
        EXPECT_EQ(s.kmh, 0) << "sample " << i;
      }
      if (ds > 1 && s.way == r.way) {
        EXPECT_LT(angleDiff(std::atan2(p.x - q.x, p.y - q.y), r.heading), 1e-3) << "sample " << i;
      }
    }
  }
  EXPECT_FALSE(visited.contains(8)) << "disused track driven";
  EXPECT_FALSE(visited.contains(9)) << "tram track reached from the railway";
  EXPECT_FALSE(passed.contains({1, 4}) || passed.contains({4, 1})) << "45° turn taken";
  // Changes to the parallel track through a crossover, and out of the siding
  // through its 20° switch, happen in some drives; the ends of track are
  // reached and turned at.
  EXPECT_TRUE(passed.contains({1, 3}) || passed.contains({2, 3}) || passed.contains({1, 7}) || passed.contains({2, 7}));
  EXPECT_TRUE(passed.contains({5, 2}));
  EXPECT_GT(reversals, 0);
}

TEST_F(DrivegenTest, SameSeedSameDrive) {
  Options o;
  o.lengthM = 3000;
  o.seed = 42;
  std::string first = text(make(o), o);
  EXPECT_EQ(text(make(o), o), first);
  o.seed = 43;
  EXPECT_NE(text(make(o), o), first);
  // Other noise, same route and offset.
  Drive a = make(o);
  o.noiseSigmaM = 3;
  Drive b = make(o);
  ASSERT_EQ(a.samples.size(), b.samples.size());
  bool noiseDiffers = false;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    EXPECT_EQ(a.samples[i].trueLat, b.samples[i].trueLat);
    EXPECT_EQ(a.samples[i].trueLon, b.samples[i].trueLon);
    EXPECT_EQ(a.samples[i].offE, b.samples[i].offE);
    noiseDiffers = noiseDiffers || a.samples[i].lat != b.samples[i].lat;
  }
  EXPECT_TRUE(noiseDiffers);
}

TEST_F(DrivegenTest, OffsetDriftAndNoiseStatistics) {
  struct Case {
    const char* name;
    double offE, offN, drift, sigma;
  } cases[] = {
      {"offset only", 120, -80, 0, 0},
      {"offset and noise", 120, -80, 0, 2},
      {"drift only", 0, 0, 2.5, 0},
      {"all three", -300, 250, 2.5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.seed = 7;
    o.lengthM = 10000;
    o.fixedOffset = true;
    o.offE = c.offE, o.offN = c.offN;
    o.driftPerKm = c.drift;
    o.noiseSigmaM = c.sigma;
    Drive d = make(o);
    Pt start = toPlane(d.samples.front().trueLat, d.samples.front().trueLon);
    double sum[2] = {0, 0}, sum2[2] = {0, 0}, count = 0;
    for (size_t i = 0; i < d.samples.size(); ++i) {
      const Sample& s = d.samples[i];
      Pt t = toPlane(s.trueLat, s.trueLon), r = toPlane(s.lat, s.lon);
      // The offset field: the constant part plus the drift, proportional to
      // the distance from the start.
      double away = std::hypot(t.x - start.x, t.y - start.y);
      EXPECT_NEAR(std::hypot(s.offE - c.offE, s.offN - c.offN), c.drift / 1000 * away, 1e-3);
      double n[2] = {r.x - t.x - s.offE, r.y - t.y - s.offN};
      if (c.sigma == 0) {
        EXPECT_LT(std::hypot(n[0], n[1]), 0.01);
      }
      // Standing still, the position stands still, noise and all; the
      // statistics count each place once.
      if (i > 0 && s.dist == d.samples[i - 1].dist) {
        EXPECT_EQ(s.lat, d.samples[i - 1].lat);
        EXPECT_EQ(s.lon, d.samples[i - 1].lon);
        continue;
      }
      for (int k = 0; k < 2; ++k) sum[k] += n[k], sum2[k] += n[k] * n[k];
      count += 1;
    }
    for (int k = 0; k < 2; ++k) {
      double mean = sum[k] / count, sd = std::sqrt(std::max(0.0, sum2[k] / count - mean * mean));
      EXPECT_NEAR(mean, 0, 0.1 + 0.15 * c.sigma);
      EXPECT_NEAR(sd, c.sigma, 0.01 + 0.15 * c.sigma);
    }
  }

  // Random constant offsets keep to the range and point every way.
  std::set<int> quadrants;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    Options o;
    o.seed = seed;
    o.lengthM = 200;
    o.offsetMinM = 100, o.offsetMaxM = 500;
    Drive d = make(o);
    double len = std::hypot(d.offE0, d.offN0);
    EXPECT_GE(len, 100 - 1e-9);
    EXPECT_LE(len, 500 + 1e-9);
    quadrants.insert((d.offE0 > 0) * 2 + (d.offN0 > 0));
  }
  EXPECT_EQ(quadrants.size(), 4u);
}

TEST_F(DrivegenTest, KindFilterAndLeadIn) {
  Options o;
  o.lengthM = 2500;
  Drive tram = make(o, 1u << rail::kindTram);
  for (const Sample& s : tram.samples) ASSERT_EQ(s.way, 9);
  EXPECT_GT(tram.reversals, 0);  // 1 km of tram track, 2.5 km driven

  // A lead-in is an approach without track, bending gently (radius 400 m
  // or more), that runs into the start of the track drive along the track.
  o.leadInM = 400;
  o.start = StartAt::point;
  o.startLat = kLat0 + 300 / 111320.0, o.startLon = kLon0 + 500 / kKx;  // middle of the tram line
  Drive d = make(o, 1u << rail::kindTram);
  size_t firstOnTrack = 0;
  while (firstOnTrack < d.samples.size() && d.samples[firstOnTrack].way == 0) ++firstOnTrack;
  ASSERT_LT(firstOnTrack, d.samples.size());
  ASSERT_GT(firstOnTrack, 10u);
  EXPECT_GE(d.samples[firstOnTrack].dist, 400);
  EXPECT_LT(d.samples[firstOnTrack - 1].dist, 400);
  Pt entry = toPlane(d.samples[firstOnTrack].trueLat, d.samples[firstOnTrack].trueLon);
  EXPECT_NEAR(entry.y, 300, 0.05);
  EXPECT_NEAR(entry.x, 500, d.samples[firstOnTrack].dist - 400 + 0.05);
  double bent = 0;
  for (size_t i = 1; i <= firstOnTrack; ++i) {
    const Sample &r = d.samples[i - 1], &s = d.samples[i];
    Pt p = toPlane(s.trueLat, s.trueLon), q = toPlane(r.trueLat, r.trueLon);
    double ds = s.dist - r.dist, turn = angleDiff(s.heading, r.heading);
    EXPECT_LE(std::hypot(p.x - q.x, p.y - q.y), ds + 1e-3) << "sample " << i;
    EXPECT_LE(turn, (ds + 5) / 400 + 1e-9) << "sample " << i;
    bent += turn;
  }
  EXPECT_GT(bent, 0.05);  // not a straight line
}

// The spread of the direction of motion (from the true positions, in
// degrees) over the samples with dist in [from, to].
double motionSpread(const Drive& d, double from, double to) {
  double lo = 1e9, hi = -1e9, h0 = 0;
  bool first = true;
  for (size_t i = 1; i < d.samples.size(); ++i) {
    const Sample &r = d.samples[i - 1], &s = d.samples[i];
    if (r.dist < from || s.dist > to || s.dist - r.dist < 1) continue;
    Pt p = toPlane(s.trueLat, s.trueLon), q = toPlane(r.trueLat, r.trueLon);
    double h = std::atan2(p.x - q.x, p.y - q.y) * 180 / kPi;
    if (first) h0 = h, first = false;
    double a = std::remainder(h - h0, 360.0);
    lo = std::min(lo, a), hi = std::max(hi, a);
  }
  return hi - lo;
}

TEST_F(DrivegenTest, StraightStartRunsStraight) {
  // On the bending line the only run of 2000 m within 10° is the long
  // straight (2650 m with the bends' first and last step); the branch off it
  // is taken at every switch otherwise (switch probability 1).
  struct Case {
    const char* name;
    double want;                // straight metres asked for
    double foundMin, foundMax;  // the straight run reported
  } cases[] = {
      {"there is one", 2000, 2000, 2000},
      {"none that long: the longest", 5000, 2650 - 1, 2650 + 1},
  };
  for (const Case& c : cases) {
    std::set<std::pair<long long, long long>> starts;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      Options o;
      o.seed = seed;
      o.lengthM = 3000;
      o.start = StartAt::straight;
      o.straightM = c.want;
      o.switchProb = 1;
      Drive d = make(o, 0x3F, bent_);
      EXPECT_GE(d.straightM, c.foundMin);
      EXPECT_LE(d.straightM, c.foundMax);
      EXPECT_LE(motionSpread(d, 0, d.straightM), 10 + 1e-6);
      for (const Sample& s : d.samples) {
        if (s.dist <= d.straightM) {
          ASSERT_EQ(s.way, 20) << "left the straight at " << s.dist << " m";
        }
      }
      starts.insert({std::llround(d.samples.front().trueLat * 1e6), std::llround(d.samples.front().trueLon * 1e6)});
      if (c.want > c.foundMax) {
        // The longest run is all there is: one step more of a bend turns the
        // direction past 10°.
        EXPECT_GT(motionSpread(d, 0, d.straightM + 120), 10);
      }
    }
    if (c.want == c.foundMax) {
      EXPECT_GT(starts.size(), 2u) << "starts picked from all places that qualify";
    }
  }
}

TEST_F(DrivegenTest, DenseStartLiesAmongSeveralTracks) {
  // Three drivable ways within 30 m only at the crossovers, the 45° and
  // siding switches and where the tunnel begins; two along the rest of the
  // double track.
  struct Case {
    const char* name;
    int want, found;
  } cases[] = {
      {"there are such places", 3, 3},
      {"none that dense: the densest", 5, 3},
  };
  for (const Case& c : cases) {
    std::set<long long> places;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      Options o;
      o.seed = seed;
      o.lengthM = 2000;
      o.start = StartAt::dense;
      o.denseWays = c.want;
      Drive d = make(o);
      EXPECT_EQ(d.denseWays, c.found);
      Pt p = toPlane(d.samples.front().trueLat, d.samples.front().trueLon);
      int near = 0;
      for (const FixWay& w : network()) near += w.kmh > 0 && distToWay(w, p) <= 30;
      EXPECT_EQ(near, c.found) << "start at " << p.x << ", " << p.y;
      places.insert(std::llround(p.x / 100));
    }
    EXPECT_GT(places.size(), 1u) << "starts picked from all places that qualify";
  }
}

TEST_F(DrivegenTest, TurnBacksDriveBackOverTheSameTrack) {
  // A change of direction: the heading turns by 180° while the train
  // stands; x metres of driving later (dist is the odometer) it is where it
  // was x metres before the turn, on the way back as after the second turn
  // of a turn-back that drives forward again.
  struct Case {
    const char* name;
    int turnBacks;
    double lengthM;
  } cases[] = {
      {"one", 1, 3000},
      {"three", 3, 6000},
  };
  int turnBacks = 0, extra = 0;
  for (const Case& c : cases) {
    for (uint64_t seed = 1; seed <= 10; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      Options o;
      o.seed = seed;
      o.lengthM = c.lengthM;
      o.turnBacks = c.turnBacks;
      o.start = StartAt::main;
      Drive d = make(o);
      Options plain = o;
      plain.turnBacks = 0;
      extra += d.reversals - make(plain).reversals;
      turnBacks += d.turnBacks;
      EXPECT_GE(d.turnBacks, 1);
      EXPECT_LE(d.turnBacks, c.turnBacks);
      EXPECT_NEAR(d.samples.back().dist, c.lengthM, 1e-6);
      std::map<int64_t, FixWay> ways;
      for (const FixWay& w : network()) ways[w.id] = w;
      int flips = 0;
      double odometer = 0;
      for (size_t i = 1; i < d.samples.size(); ++i) {
        const Sample &r = d.samples[i - 1], &s = d.samples[i];
        Pt p = toPlane(s.trueLat, s.trueLon), q = toPlane(r.trueLat, r.trueLon);
        ASSERT_LT(distToWay(ways[s.way], p), 0.01) << "sample " << i;
        ASSERT_GE(s.dist, r.dist);
        ASSERT_LE(std::hypot(p.x - q.x, p.y - q.y), s.dist - r.dist + 1e-3) << "sample " << i;
        odometer += (s.kmh + r.kmh) / 3.6 / 2 * (s.time - r.time);
        if (angleDiff(s.heading, r.heading) < kPi - 1e-6) continue;
        ++flips;
        // Standing at the turn: speed 0 from the last sample that moved on
        // to the first that moves back, for at least the shortest dwell.
        size_t a = i, b = i;
        while (a > 0 && d.samples[a - 1].dist == s.dist) --a;
        while (b + 1 < d.samples.size() && d.samples[b + 1].dist == s.dist) ++b;
        for (size_t k = a; k <= b; ++k) ASSERT_EQ(d.samples[k].kmh, 0) << "sample " << k;
        EXPECT_GE(d.samples[b].time - d.samples[a].time, 30 - 0.5);
        // The way back: each sample against the samples before the turn at
        // the same distance from it, interpolated; over the first 100 m.
        for (size_t k = b + 1; k < d.samples.size() && d.samples[k].dist - s.dist <= 100; ++k) {
          double mirror = 2 * s.dist - d.samples[k].dist;
          size_t j = a;
          while (j > 0 && d.samples[j - 1].dist > mirror) --j;
          ASSERT_GT(j, 0u);
          const Sample &u = d.samples[j - 1], &v = d.samples[j];
          double f = v.dist > u.dist ? (mirror - u.dist) / (v.dist - u.dist) : 0;
          Pt pu = toPlane(u.trueLat, u.trueLon), pv = toPlane(v.trueLat, v.trueLon);
          Pt back = toPlane(d.samples[k].trueLat, d.samples[k].trueLon);
          EXPECT_LT(std::hypot(back.x - pu.x - f * (pv.x - pu.x), back.y - pu.y - f * (pv.y - pu.y)), 0.2)
              << "sample " << k << ", " << d.samples[k].dist - s.dist << " m after the turn at " << s.dist;
          if (d.samples[k].way == u.way) {
            EXPECT_LT(angleDiff(d.samples[k].heading, u.heading + kPi), 1e-6) << "sample " << k;
          }
        }
      }
      EXPECT_EQ(flips, d.reversals);
      EXPECT_NEAR(odometer, d.samples.back().dist, 0.01 * c.lengthM);
    }
  }
  // Each turn-back adds one change of direction (carrying on the other way)
  // or two (forward again); both happen.
  EXPECT_GT(extra, turnBacks);
  EXPECT_LT(extra, 2 * turnBacks);
}

TEST_F(DrivegenTest, StartOffTrackIsRefused) {
  TrackGraph g(*data_, Filter{});
  Options o;
  o.start = StartAt::point;
  o.startLat = kLat0 + 0.01, o.startLon = kLon0;  // 1.1 km north of everything
  auto d = generate(g, o);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().msg, "drivegen: kein Gleis innerhalb 200 m vom Startpunkt.");
  TrackGraph none(*data_, Filter{1u << rail::kindFunicular});
  auto e = generate(none, Options{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg, "drivegen: keine befahrbaren Gleise in den Daten.");
}

TEST_F(DrivegenTest, ReplayedByTscSim) {
  Options o;
  o.lengthM = 2000;
  Drive d = make(o);
  std::ostringstream s;
  writeDrive(s, d, "Zug \"7\".:.Lok", "drivegen {\"seed\":1}");
  auto replay = tscsim::parseDrive(s.str());
  ASSERT_TRUE(replay) << replay.error().msg;
  ASSERT_EQ(replay->samples.size(), d.samples.size());
  for (size_t i = 0; i < d.samples.size(); ++i) {
    const auto& r = replay->samples[i];
    const Sample& x = d.samples[i];
    EXPECT_NEAR(r.time, x.time, 1e-9);
    EXPECT_NEAR(r.lat, x.lat, 1e-8);
    EXPECT_NEAR(r.lon, x.lon, 1e-8);
    EXPECT_NEAR(r.speed, x.kmh, 0.01);
    EXPECT_NEAR(r.heading, x.heading, 1e-5);
    EXPECT_EQ(r.tunnel, x.tunnel);
    EXPECT_EQ(r.loco, "Zug \"7\".:.Lok");
  }
}

TEST_F(DrivegenTest, CommandLine) {
  using testing_support::Process;
  std::string bin = testing_support::builtProgram("tools/drivegen/drivegen");
  {
    Process p(bin, {"--help"});
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);
    EXPECT_NE(p.output().find("--offset=MIN-MAX"), std::string::npos);
  }
  for (std::string bad :
       {"--length=0", "--offset=500-100", "--kinds=bus", "--start=somewhere", "--start=straight:0", "--start=dense:0",
        "--straight-turn=90", "--turn-backs=-1", "--turn-backs=1.5", "--frobnicate"}) {
    Process p(bin, {"--pbf=" + *path_, bad});
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 2) << bad;
  }
  // The program writes what the library makes, after a header comment.
  std::string out = dir_->path() + "/drive.jsonl";
  Process p(bin, {"--pbf=" + *path_, "--out=" + out, "--seed=5", "--length=1.5", "--offset=30,-40", "--noise=1.5"});
  ASSERT_EQ(p.wait(std::chrono::seconds(30)), 0) << p.output();
  Options o;
  o.seed = 5, o.lengthM = 1500, o.fixedOffset = true, o.offE = 30, o.offN = -40, o.noiseSigmaM = 1.5;
  std::ifstream f(out);
  std::string header, rest((std::getline(f, header), std::istreambuf_iterator<char>(f)), {});
  EXPECT_TRUE(header.starts_with("# drivegen {\"pbf\":\"net.osm.pbf\",\"seed\":5,")) << header;
  EXPECT_EQ(rest, text(make(o), o));
}

}  // namespace
}  // namespace drivegen
