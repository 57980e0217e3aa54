// drivegen: command line. Reads an .osm.pbf through the relay's rail
// extraction and writes one synthetic drive as JSON lines for tsc-sim and the
// matcher benchmark.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "console/format.h"
#include "console/log.h"
#include "drivegen.h"
#include "rail/extract.h"

namespace {

// The defaults in brackets are typed in by hand from drivegen::Options, in the units of the
// command line: lengthM = 5000 appears as 5 km, stopEveryM = 4000 as 4 km. Whoever changes a
// default there has to change it here too. The --help option prints the text to standard output,
// usageError to standard error.
constexpr std::string_view kUsage =
    "drivegen – synthetische Fahrten auf echten Gleisen, mit bekannter Wahrheit\n"
    "\n"
    "  drivegen --pbf=DATEI [Optionen]\n"
    "\n"
    "  --pbf=DATEI          .osm.pbf, deren Gleise befahren werden (Pflicht)\n"
    "  --out=DATEI          Fahrt hierhin schreiben (Vorgabe -, die Standardausgabe)\n"
    "  --seed=N             Startwert des Zufalls: gleiche Werte, gleiche Fahrt (1)\n"
    "  --length=KM          gefahrene Strecke auf Gleisen in km (5)\n"
    "  --offset=MIN-MAX     fester Versatz: Länge gleichverteilt in MIN..MAX m, beliebige Richtung (0-500)\n"
    "  --offset=O,N         fester Versatz in m nach Osten und Norden (Spiel minus Wirklichkeit)\n"
    "  --drift=M            Drift des Versatzes in m je km Abstand vom Start (2.5)\n"
    "  --noise=SIGMA        Rauschen in m je Achse (2)\n"
    "  --noise-len=M        das Rauschen wechselt alle M gefahrenen Meter (10)\n"
    "  --kinds=LISTE        befahrbare Arten, mit Komma: rail, light_rail, subway,\n"
    "                       narrow_gauge, tram, funicular (alle)\n"
    "  --start=ORT          any, main (ohne service-Angabe), yard (siding/yard/spur),\n"
    "                       straight:M (Hauptgleis, von dem aus die Fahrt M Meter gerade\n"
    "                       verläuft; gibt es keins, das längste), dense:N (Stelle mit N\n"
    "                       verschiedenen Gleiswegen im Umkreis von 30 m: Bahnhofskopf,\n"
    "                       Gleisfeld; gibt es keine, die dichteste) oder BREITE,LÄNGE\n"
    "                       (nächstes Gleis) (any)\n"
    "  --straight-turn=GRAD größte Spanne der Fahrtrichtung auf dem geraden Stück (10)\n"
    "  --switch=P           Wahrscheinlichkeit, an einer Weiche abzuzweigen (0.2)\n"
    "  --stops=KM           mittlerer Abstand der Zwischenhalte, 0 = keine (4)\n"
    "  --lead-in=M          M Meter Anfahrt ohne Gleis (sanfte Bögen) vor dem Start (0)\n"
    "  --turn-backs=N       N Wenden auf offener Strecke, über die Fahrt verteilt: halten,\n"
    "                       100 bis 600 m auf demselben Gleis zurück, dann wieder halten und\n"
    "                       vorwärts oder rückwärts weiter (0)\n"
    "  --max-turn=GRAD      größter Knick an Weichen und zwischen Wegen (30)\n"
    "  --max-bend=GRAD      größter Knick innerhalb eines Wegs (30)\n"
    "  --vmax=KMH           Tempo auf Wegen ohne maxspeed (80)\n"
    "  --loco=NAME          Lokname in der Fahrt (Drivegen.:.Messzug)\n"
    "  --help               diese Hilfe\n"
    "\n"
    "Jede Zeile der Fahrt ist ein JSON-Objekt alle 250 ms: time, lat, lon (Spielposition),\n"
    "speed (km/h), heading (Bogenmaß), tunnel, gradient, in der ersten Zeile loco; dazu die\n"
    "Wahrheit: trueLat, trueLon, trueWay (OSM-Weg, 0 = kein Gleis), dist (gefahrene m, wie ein\n"
    "Kilometerzähler: wächst auch rückwärts),\n"
    "offE, offN (Versatz ohne Rauschen). Die erste Zeile ist ein Kommentar mit den Werten.\n";

// The character right after the name must be '=', so "--noise" does not take "--noise-len=5",
// which has a '-' there, and main can test the names in any order. An empty value such as "--out="
// matches too. On false, value keeps what it held.
bool option(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

// Takes the whole string or fails: "2.5" passes, "5km" stops at the 'k' and does not. from_chars
// also reads "inf" and "nan", which isfinite turns away. On false v may already be overwritten
// ("5km" leaves 5), so a caller must not go on with it.
bool number(std::string_view s, double& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(v);
}

// Two numbers joined by `sep`.
bool pair(std::string_view s, char sep, double& a, double& b) {
  // With ',' the text "-3,4" splits at index 2 into -3 and 4; with '-' the text "0-500" splits at
  // index 1 into 0 and 500.
  size_t i = s.find(sep, 1);  // a leading minus is no separator
  return i != std::string_view::npos && number(s.substr(0, i), a) && number(s.substr(i + 1), b);
}

// Turns a comma list into the bit mask of Filter: "rail,tram" sets bits 0 and 4, which makes 17. A
// repeated name sets the same bit again; an unknown name or an empty list fails.
bool kinds(std::string_view s, uint32_t& mask) {
  // The position in this table is the bit number that drivable() in track.cpp tests against a
  // way's Kind, so the order must stay that of the Kind values. A further name also needs a higher
  // bound in the loop below.
  static constexpr std::string_view names[] = {"rail", "light_rail", "subway", "narrow_gauge", "tram", "funicular"};
  mask = 0;
  while (!s.empty()) {
    size_t i = s.find(',');
    std::string_view k = s.substr(0, i);
    bool known = false;
    for (uint32_t n = 0; n < 6; ++n)
      if (k == names[n]) mask |= 1u << n, known = true;
    if (!known) return false;
    // The last name has no comma after it. npos + 1 would wrap to 0 and give the same text again
    // without end, so that case empties s instead.
    s = i == std::string_view::npos ? std::string_view{} : s.substr(i + 1);
  }
  return mask != 0;
}

// Callers rely on this not returning, since a failed check can leave half-read values in the
// options. Exit code 2 sets a bad command line apart from the 1 that main returns when reading,
// generating or writing fails.
[[noreturn]] void usageError(std::string_view arg) {
  std::fprintf(stderr, "drivegen: unbekannte oder ungültige Option: %.*s\n\n%.*s", static_cast<int>(arg.size()),
               arg.data(), static_cast<int>(kUsage.size()), kUsage.data());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  drivegen::Options o;
  drivegen::Filter filter;
  std::string pbf, out = "-", kindsText = "alle", startText = "any";
  // Arguments are taken from left to right and a later one overwrites an earlier one of the same
  // name. A bad argument ends the program at once, so --help only helps when nothing before it was
  // refused.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string v;
    double x = 0, y = 0;
    if (a == "--help" || a == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (option(a, "--pbf", v)) {
      pbf = v;
    } else if (option(a, "--out", v)) {
      out = v;
    } else if (option(a, "--seed", v)) {
      // The seed is read straight into the 64-bit integer and not through number(), because a
      // double cannot hold every whole number above 2^53. A minus sign is refused.
      auto r = std::from_chars(v.data(), v.data() + v.size(), o.seed);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size()) usageError(a);
    } else if (option(a, "--length", v)) {
      if (!number(v, x) || x <= 0 || x > 1000) usageError(a);
      o.lengthM = x * 1000;
    } else if (option(a, "--offset", v)) {
      // A comma means east and north, where either may be negative; otherwise a '-' separates a
      // range, which must not be negative or fall ("100-50" is refused). Both branches set
      // fixedOffset, so the last --offset decides which form counts.
      if (pair(v, ',', x, y)) {
        o.fixedOffset = true, o.offE = x, o.offN = y;
      } else if (pair(v, '-', x, y) && x >= 0 && y >= x) {
        o.fixedOffset = false, o.offsetMinM = x, o.offsetMaxM = y;
      } else {
        usageError(a);
      }
    } else if (option(a, "--drift", v)) {
      if (!number(v, o.driftPerKm) || o.driftPerKm < 0) usageError(a);
    } else if (option(a, "--noise", v)) {
      if (!number(v, o.noiseSigmaM) || o.noiseSigmaM < 0) usageError(a);
    } else if (option(a, "--noise-len", v)) {
      if (!number(v, o.noiseLenM) || o.noiseLenM < 0.1) usageError(a);
    } else if (option(a, "--kinds", v)) {
      if (!kinds(v, filter.kinds)) usageError(a);
      kindsText = v;
    } else if (option(a, "--start", v)) {
      // The 9 and 6 below are the lengths of "straight:" and "dense:". A keyword with a bad number
      // falls through to the coordinate test, fails there on its letters and ends in usageError.
      // For dense the number must be whole, so "dense:4.5" is refused by the comparison with
      // floor.
      if (v == "any")
        o.start = drivegen::StartAt::any;
      else if (v == "main")
        o.start = drivegen::StartAt::main;
      else if (v == "yard")
        o.start = drivegen::StartAt::yard;
      else if (v.starts_with("straight:") && number(std::string_view(v).substr(9), o.straightM) && o.straightM > 0)
        o.start = drivegen::StartAt::straight;
      else if (v.starts_with("dense:") && number(std::string_view(v).substr(6), x) && x >= 1 && x <= 100 &&
               x == std::floor(x))
        o.start = drivegen::StartAt::dense, o.denseWays = static_cast<int>(x);
      else if (pair(v, ',', o.startLat, o.startLon))
        o.start = drivegen::StartAt::point;
      else
        usageError(a);
      startText = v;
    } else if (option(a, "--switch", v)) {
      if (!number(v, o.switchProb) || o.switchProb < 0 || o.switchProb > 1) usageError(a);
    } else if (option(a, "--stops", v)) {
      if (!number(v, x) || x < 0) usageError(a);
      o.stopEveryM = x * 1000;
    } else if (option(a, "--straight-turn", v)) {
      if (!number(v, o.straightDeg) || o.straightDeg <= 0 || o.straightDeg >= 90) usageError(a);
    } else if (option(a, "--turn-backs", v)) {
      // Parsed as an int, so "2.5" stops at the point and is refused by the check of r.ptr.
      auto r = std::from_chars(v.data(), v.data() + v.size(), o.turnBacks);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || o.turnBacks < 0 || o.turnBacks > 100) usageError(a);
    } else if (option(a, "--lead-in", v)) {
      if (!number(v, o.leadInM) || o.leadInM < 0) usageError(a);
    } else if (option(a, "--max-turn", v)) {
      if (!number(v, o.maxTurnDeg) || o.maxTurnDeg <= 0 || o.maxTurnDeg >= 90) usageError(a);
    } else if (option(a, "--max-bend", v)) {
      if (!number(v, o.maxBendDeg) || o.maxBendDeg <= 0 || o.maxBendDeg >= 90) usageError(a);
    } else if (option(a, "--vmax", v)) {
      if (!number(v, o.defaultKmh) || o.defaultKmh < 5) usageError(a);
    } else if (option(a, "--loco", v)) {
      if (v.empty()) usageError(a);
      o.loco = v;
    } else {
      usageError(a);
    }
  }
  // Catches "--pbf=" with nothing after it as well as a missing option.
  if (pbf.empty()) usageError("--pbf fehlt");

  // With the drive on standard output, the extraction's log lines go to
  // standard error.
  if (out == "-") setLogSink([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
  auto data = rail::extractRail(pbf);
  if (!data) {
    logf("%v", data.error());
    return 1;
  }
  // The graph keeps a reference to *data, not a copy, so data has to stay alive and unchanged as
  // long as g is used.
  drivegen::TrackGraph g(*data, filter);
  auto drive = drivegen::generate(g, o);
  if (!drive) {
    logf("%v", drive.error());
    return 1;
  }
  // Falling short of the wanted straight run or density is reported but is no failure: the drive
  // is still written with the best place found.
  if (o.start == drivegen::StartAt::straight && drive->straightM < o.straightM)
    logf("drivegen: kein gerades Stück von %.0f m, das längste hat %.0f m.", o.straightM, drive->straightM);
  if (o.start == drivegen::StartAt::dense && drive->denseWays < o.denseWays)
    logf("drivegen: keine Stelle mit %d Gleiswegen im Umkreis von 30 m, die dichteste hat %d.", o.denseWays,
         drive->denseWays);
  // Keeps only the file name, so the header does not depend on the directory: "maps/koeln.osm.pbf"
  // gives "koeln.osm.pbf". Without a slash npos + 1 is 0 and the whole text stays.
  std::string name = pbf.substr(pbf.find_last_of("/\\") + 1);
  // Records the settings next to what the generator drew, such as the offset and the drift angle.
  // writeDrive puts it behind "# ", and parseDrive in tsc-sim skips such lines.
  std::string header = format(
      "drivegen {\"pbf\":%q,\"seed\":%s,\"lengthKm\":%.3f,\"offE\":%.2f,\"offN\":%.2f,\"driftPerKm\":%.2f,"
      "\"driftAngle\":%.4f,\"noise\":%.2f,\"noiseLen\":%.1f,\"kinds\":%q,\"start\":%q,\"leadIn\":%.0f,"
      "\"stops\":%d,\"reversals\":%d,\"turnBacks\":%d,\"straight\":%.0f,\"dense\":%d,\"wayChanges\":%d,"
      "\"samples\":%d}",
      name, std::to_string(o.seed), o.lengthM / 1000, drive->offE0, drive->offN0, o.driftPerKm, drive->driftAngle,
      o.noiseSigmaM, o.noiseLenM, kindsText, startText, o.leadInM, drive->stops, drive->reversals, drive->turnBacks,
      drive->straightM, drive->denseWays, drive->wayChanges, static_cast<int64_t>(drive->samples.size()));
  if (out == "-") {
    drivegen::writeDrive(std::cout, *drive, o.loco, header);
    // Flushing first lets a failed write, for example to a full disk, show in the stream state
    // that decides the exit code.
    std::cout.flush();
    return std::cout ? 0 : 1;
  }
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  if (f) drivegen::writeDrive(f, *drive, o.loco, header);
  // close() writes out what is still buffered and marks the stream as failed if that goes wrong.
  // The one test after it therefore covers opening, writing and closing.
  f.close();
  if (!f) {
    logf("drivegen: %s lässt sich nicht schreiben.", out);
    return 1;
  }
  // Only reached when writing to a file. back() needs at least one sample in the drive.
  logf("drivegen: %d Proben, %.2f km, Versatz %.0f m O, %.0f m N, %d Halte, %d Wenden -> %s",
       static_cast<int64_t>(drive->samples.size()), drive->samples.back().dist / 1000, drive->offE0, drive->offN0,
       drive->stops, drive->reversals, out);
  return 0;
}
