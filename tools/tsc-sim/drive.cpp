/*
 * Supplies the drives to replay, either read from JSON lines or computed from a built-in route,
 * and gives the state at a chosen time. loadDrive reads a file and hands its text to parseDrive,
 * which refuses times that run backwards. Drive::at depends on that order when it looks for the
 * two samples around a time and interpolates between them.
 */
#include "drive.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "console/format.h"

namespace tscsim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEarthM = 6371000;

double toRad(double deg) { return deg * kPi / 180; }

// Great-circle distance by the haversine formula, from degrees to metres. One degree of latitude
// comes to about 111195 m.
double distM(double lat1, double lon1, double lat2, double lon2) {
  double dLat = toRad(lat2 - lat1), dLon = toRad(lon2 - lon1);
  double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
             std::cos(toRad(lat1)) * std::cos(toRad(lat2)) * std::sin(dLon / 2) * std::sin(dLon / 2);
  return 2 * kEarthM * std::asin(std::sqrt(a));
}

double bearing(double lat1, double lon1, double lat2, double lon2) {
  double y = std::sin(toRad(lon2 - lon1)) * std::cos(toRad(lat2));
  double x = std::cos(toRad(lat1)) * std::sin(toRad(lat2)) -
             std::sin(toRad(lat1)) * std::cos(toRad(lat2)) * std::cos(toRad(lon2 - lon1));
  double b = std::atan2(y, x);
  // atan2 gives -π to π; negative angles move up a turn, so due west is 3π/2 and not -π/2.
  return b < 0 ? b + 2 * kPi : b;
}

}  // namespace

Sample Drive::at(double t, bool loop) const {
  if (samples.empty()) return {};
  double d = duration();
  // With a duration of 600, t = 1230 becomes 30. The test for d > 0 keeps fmod from dividing by
  // zero.
  if (loop && d > 0) t = std::fmod(std::max(t, 0.0), d);
  if (t <= samples.front().time) return samples.front();
  if (t >= samples.back().time) return samples.back();
  // Cannot run past the end, because t is below the last sample's time here.
  size_t i = 1;
  while (samples[i].time < t) ++i;
  const Sample& a = samples[i - 1];
  const Sample& b = samples[i];
  double f = b.time > a.time ? (t - a.time) / (b.time - a.time) : 0;
  // Heading, tunnel and loco stay those of the earlier sample. A heading could not be blended like
  // the rest: halfway between 6.2 and 0.1 lies 3.15, nearly the opposite direction.
  Sample s = a;
  s.time = t;
  s.lat = a.lat + (b.lat - a.lat) * f;
  s.lon = a.lon + (b.lon - a.lon) * f;
  s.speed = a.speed + (b.speed - a.speed) * f;
  s.gradient = a.gradient + (b.gradient - a.gradient) * f;
  return s;
}

Result<Drive> parseDrive(const std::string& text) {
  Drive d;
  Sample prev;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    // The false turns exceptions off, so bad JSON comes back as a discarded value.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail(format("Fahrt: Zeile %d ist kein JSON-Objekt.", lineNo));
    // Starts from the previous sample, so a key left out keeps its last value. That is how a loco
    // named only on the first line holds for the whole drive.
    Sample s = prev;
    try {
      if (j.contains("time")) s.time = j["time"].get<double>();
      if (j.contains("lat")) s.lat = j["lat"].get<double>();
      if (j.contains("lon")) s.lon = j["lon"].get<double>();
      if (j.contains("speed")) s.speed = j["speed"].get<double>();
      if (j.contains("heading")) s.heading = j["heading"].get<double>();
      if (j.contains("gradient")) s.gradient = j["gradient"].get<double>();
      if (j.contains("tunnel"))
        s.tunnel = j["tunnel"].is_boolean() ? j["tunnel"].get<bool>() : j["tunnel"].get<double>() >= 0.5;
      if (j.contains("locomotive")) s.loco = j["locomotive"].get<std::string>();
      // Read after "locomotive", so "loco" wins when a line has both.
      if (j.contains("loco")) s.loco = j["loco"].get<std::string>();
    } catch (const nlohmann::json::exception&) {
      return fail(format("Fahrt: Zeile %d hat einen Wert vom falschen Typ.", lineNo));
    }
    // Equal times are allowed; only a step back fails.
    if (!d.samples.empty() && s.time < prev.time)
      return fail(format("Fahrt: Zeile %d geht in der Zeit zurück.", lineNo));
    d.samples.push_back(s);
    prev = s;
  }
  if (d.samples.empty()) return fail("Fahrt: keine Einträge.");
  return d;
}

Result<Drive> loadDrive(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail(format("Fahrt: %s lässt sich nicht öffnen.", path));
  std::string text;
  char buf[65536];
  // The last block is usually shorter than the buffer, which makes read() fail although bytes
  // arrived. Checking gcount() keeps that tail.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    text.append(buf, static_cast<size_t>(f.gcount()));
    if (text.size() > (10u << 20)) return fail(format("Fahrt: %s ist größer als 10 MiB.", path));
  }
  return parseDrive(text);
}

// Steps through 601 samples, one per second. Each takes its position from the distance covered so
// far and only then adds its own second of travel, so the first one stands at the start of the
// route.
Drive builtinDrive() {
  // Waypoints roughly along the left-bank line from Köln Hbf towards Bonn.
  struct Point {
    double lat, lon;
  };
  const Point route[] = {{50.9430, 6.9589}, {50.9360, 6.9680}, {50.9290, 6.9560}, {50.9100, 6.9620}, {50.8850, 6.9800},
                         {50.8500, 7.0000}, {50.8000, 7.0400}, {50.7500, 7.0800}, {50.7320, 7.0970}};
  const size_t n = sizeof route / sizeof route[0];
  std::vector<double> along(n, 0);
  for (size_t i = 1; i < n; ++i)
    along[i] = along[i - 1] + distM(route[i - 1].lat, route[i - 1].lon, route[i].lat, route[i].lon);

  Drive d;
  double travelled = 0;
  for (int t = 0; t <= 600; ++t) {
    // Speed profile: accelerate, cruise at 120 km/h, slow to 60 in the middle, stop at the end.
    double v;
    if (t < 60)
      v = t * 2.0;
    else if (t < 250)
      v = 120;
    else if (t < 300)
      v = 120 - (t - 250) * 1.2;
    else if (t < 350)
      v = 60 + (t - 300) * 1.2;
    else if (t < 540)
      v = 120;
    else
      v = std::max(0.0, 120 - (t - 540) * 2.0);
    // Finds the leg that holds the distance travelled; stopping at n - 1 keeps the index inside
    // the route.
    size_t seg = 1;
    while (seg < n - 1 && along[seg] < travelled) ++seg;
    double segLen = along[seg] - along[seg - 1];
    double f = segLen > 0 ? std::min(1.0, (travelled - along[seg - 1]) / segLen) : 1;
    Sample s;
    s.time = t;
    s.lat = route[seg - 1].lat + (route[seg].lat - route[seg - 1].lat) * f;
    s.lon = route[seg - 1].lon + (route[seg].lon - route[seg - 1].lon) * f;
    s.speed = v;
    s.heading = bearing(route[seg - 1].lat, route[seg - 1].lon, route[seg].lat, route[seg].lon);
    s.tunnel = t >= 120 && t < 150;
    s.gradient = 4 * std::sin(t / 40.0);
    s.loco = "DB.:.BR 218.:.RE 5 Köln";
    d.samples.push_back(s);
    // Dividing km/h by 3.6 gives metres for this one second, 33.3 at 120 km/h. The minimum holds
    // the train at the last waypoint.
    travelled = std::min(along[n - 1], travelled + v / 3.6);
  }
  return d;
}

}  // namespace tscsim
