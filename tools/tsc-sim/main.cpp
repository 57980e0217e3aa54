// tsc-sim: command line of the TSConductor stand-in.
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "console/log.h"
#include "sim.h"

namespace {

// Printed for --help, which exits with 0, and after an unknown or rejected option, which exits
// with 2. The values in brackets repeat the defaults of Options, so both have to change together.
constexpr std::string_view kUsage =
    "tsc-sim – Ersatz für TSConductor zum Testen des Trassenblick-Relays\n"
    "\n"
    "  --host=ADRESSE       Adresse zum Lauschen (127.0.0.1)\n"
    "  --port=PORT          Port (47811)\n"
    "  --drive=DATEI        Fahrt aus JSON-Zeilen abspielen (sonst eingebaute Fahrt)\n"
    "  --speedup=F          Fahrt F-fach schneller abspielen (1)\n"
    "  --no-loop            am Ende der Fahrt stehen bleiben statt neu zu beginnen\n"
    "  --speedo=NAME        TachoKmh, SpeedometerKPH (Vorgabe) oder SpeedometerMPH\n"
    "  --comma              Dezimalkomma in Wertantworten\n"
    "  --regular            gleichmäßige Ausgabe: ungeteilte Schreibvorgänge, immer <END>\n"
    "  --seed=N             Startwert des Zufalls (1)\n"
    "  --no-position        Push-Polling ohne Breite und Länge\n"
    "  --mute               Anfragen nicht beantworten\n"
    "  --drop-every=S       Verbindung alle S Sekunden trennen\n"
    "  --stray              Streutext zwischen den Nachrichten\n"
    "  --unclosed           ab und zu ein nie geschlossenes JSON-Objekt\n"
    "  --unclosed-kb=N      das nie geschlossene Objekt läuft N KB weit, bevor es abbricht\n"
    "  --late=S             Anfragen erst nach S Sekunden beantworten\n"
    "  --loco-every=S       alle S Sekunden eine andere Lok (mit Meldung)\n"
    "  --verbose            jeden empfangenen Befehl protokollieren\n";

// Matches only the form name=value and leaves `value` alone otherwise. Because "=" must follow the
// name directly, "--unclosed-kb=5" does not match "--unclosed", while "--port=" matches with an
// empty value.
bool option(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name)) return false;
  std::string_view rest = arg.substr(name.size());
  if (!rest.starts_with("=")) return false;
  value = std::string(rest.substr(1));
  return true;
}

[[noreturn]] void usageError(std::string_view arg) {
  logf("Unbekannte Option: %s", arg);
  writeRaw(kUsage);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  tscsim::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string v;
    if (a == "--help" || a == "-h") {
      writeRaw(kUsage);
      return 0;
    } else if (option(a, "--host", v)) {
      o.host = v;
    } else if (option(a, "--port", v)) {
      o.port = std::atoi(v.c_str());
    } else if (option(a, "--drive", v)) {
      auto d = tscsim::loadDrive(v);
      if (!d) {
        logf("%v", d.error());
        return 1;
      }
      o.drive = std::move(*d);
    } else if (option(a, "--speedup", v)) {
      // atof gives 0 for text that is no number, and the negated test turns that away along with
      // negative values and NaN. A factor such as 0.5 passes and slows the drive down.
      o.speedup = std::atof(v.c_str());
      if (!(o.speedup > 0)) usageError(a);
    } else if (a == "--no-loop") {
      o.loop = false;
    } else if (option(a, "--speedo", v)) {
      if (v != "TachoKmh" && v != "SpeedometerKPH" && v != "SpeedometerMPH") usageError(a);
      o.speedo = v;
    } else if (a == "--comma") {
      o.comma = true;
    } else if (a == "--regular") {
      o.regular = true;
    } else if (option(a, "--seed", v)) {
      o.seed = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (a == "--no-position") {
      o.faults.noPosition = true;
    } else if (a == "--mute") {
      o.faults.mute = true;
    } else if (option(a, "--drop-every", v)) {
      // Seconds may have a fraction and are cut to whole milliseconds: 2.5 becomes 2500, while
      // 0.0004 becomes 0, which switches the fault off.
      o.faults.dropEveryMs = static_cast<int64_t>(std::atof(v.c_str()) * 1000);
    } else if (a == "--stray") {
      o.faults.stray = true;
    } else if (a == "--unclosed") {
      o.faults.unclosed = true;
    } else if (option(a, "--unclosed-kb", v)) {
      // The size alone switches the fault on, so --unclosed is not needed beside it; 0.5 gives 512
      // bytes.
      o.faults.unclosed = true;
      o.faults.unclosedBytes = static_cast<size_t>(std::atof(v.c_str()) * 1024);
    } else if (option(a, "--late", v)) {
      o.faults.lateMs = static_cast<int64_t>(std::atof(v.c_str()) * 1000);
    } else if (option(a, "--loco-every", v)) {
      o.faults.locoEveryMs = static_cast<int64_t>(std::atof(v.c_str()) * 1000);
    } else if (a == "--verbose") {
      o.verbose = true;
    } else {
      usageError(a);
    }
  }
  // The server takes its own copy of the options, so changes to `o` from here on would not reach
  // it.
  tscsim::Server server(o);
  auto port = server.start();
  if (!port) {
    logf("%v", port.error());
    return 1;
  }
  // The server does not act on locoEveryMs itself; the main thread does it from here. The first
  // change, n = 0, is to BR 101, the second to BR 218, and so on in turn, with the announcement
  // setLoco makes by default.
  if (o.faults.locoEveryMs > 0) {
    for (int n = 0;; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(o.faults.locoEveryMs));
      server.setLoco(n % 2 ? "DB.:.BR 218" : "DB.:.BR 101");
    }
  }
  // Serving happens on the server's own thread. Returning from main would destroy `server` and so
  // stop it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
