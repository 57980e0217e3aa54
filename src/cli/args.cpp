/*
 * Turns the command line into settings in two passes. The scan reduces each argument to a known
 * key and collects one text per key, with nameless values kept aside. The check then takes these
 * texts in a fixed order, validates them on a copy of the settings and hands the copy back only
 * when everything passed. At startup, initArgs runs this over the global settings, prints the
 * usage text for help or after a failure, and switches debug logging once the parse has succeeded.
 */
#include "cli/args.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>

#include "console/format.h"
#include "console/log.h"
#include "console/utf8.h"
#include "net/ipnet.h"
#include "platform/platform.h"

namespace cli {

namespace {

// The values index the entry array in parseArgs, so kKeyCount has to stay last to give its size.
enum Key { kHost, kPort, kHttp, kInterval, kMode, kNoopen, kDebug, kOsm, kLan, kExtern, kHelp, kKeyCount };

struct Alias {
  std::string_view name;
  Key key;
};

// The 32 option names, already in normalised form.
constexpr Alias aliases[] = {
    {"ip", kHost},      {"host", kHost},     {"server", kHost},     {"tschost", kHost},      {"tscip", kHost},
    {"address", kHost}, {"adresse", kHost},  {"port", kPort},       {"tscport", kPort},      {"httpport", kHttp},
    {"webport", kHttp}, {"http", kHttp},     {"web", kHttp},        {"interval", kInterval}, {"intervall", kInterval},
    {"mode", kMode},    {"modus", kMode},    {"noopen", kNoopen},   {"nobrowser", kNoopen},  {"debug", kDebug},
    {"osm", kOsm},      {"pbf", kOsm},       {"osmfile", kOsm},     {"lan", kLan},           {"heimnetz", kLan},
    {"netz", kLan},     {"extern", kExtern}, {"internet", kExtern}, {"help", kHelp},         {"h", kHelp},
    {"?", kHelp},       {"hilfe", kHelp},
};
// Adding or removing an alias means changing this number too.
static_assert(std::size(aliases) == 32);

// Expects a name that went through normKey; "http-port" as typed would not match, "httpport" does.
std::optional<Key> lookup(std::string_view normName) {
  for (const Alias& a : aliases)
    if (a.name == normName) return a.key;
  return std::nullopt;
}

// Keys that never take the following argument as their value. kLan is missing because its optional
// value may also be a network list, which parseArgs handles separately.
bool isSwitch(Key k) { return k == kNoopen || k == kDebug || k == kHelp || k == kExtern; }

// Changes ASCII letters only. The bytes of multi-byte UTF-8 characters lie outside A–Z and pass
// through intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (v == w) return true;
  return false;
}

// Both tests need text already cleaned and lowercased. A word in neither list counts as on for a
// switch, but as a network list for "-lan".
bool isOff(std::string_view cleanedLower) { return oneOf(cleanedLower, {"0", "false", "nein", "no", "off"}); }
bool isOn(std::string_view cleanedLower) { return oneOf(cleanedLower, {"1", "true", "ja", "yes", "on"}); }

// A decimal integer with an optional leading "+" or "-". Values beyond a
// billion are refused; every caller wants far smaller ones.
std::optional<long long> parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Refuses a lone sign as well as empty text.
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after every digit, so v never gets past 10,000,000,009 and cannot overflow, however
    // long the input is.
    if (v > 1'000'000'000) return std::nullopt;
  }
  return neg ? -v : v;
}

// Goes through u8string so that the path is read as UTF-8 on every platform, not in the native
// narrow encoding. An error while looking counts as not found instead of throwing.
bool pathExists(const std::string& utf8) {
  std::error_code ec;
  std::u8string u8(utf8.begin(), utf8.end());
  return std::filesystem::exists(std::filesystem::path(u8), ec) && !ec;
}

// The text after the last "/" or "\".
std::string_view fileName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

constexpr std::string_view usageLines[] = {
    "Aufruf:  %[1]s [Optionen]      (alle Optionen sind optional)",
    "",
    "  -ip=ADRESSE      Adresse des TSConductor         Standard 127.0.0.1 (dieser PC)",
    "                   auch als ADRESSE:PORT möglich, z. B. -ip=192.168.2.3:1234",
    "  -port=PORT       Port des TSConductor            Standard 47811",
    "  -http-port=PORT  Port der Karte im Browser       Standard 8080",
    "  -interval=MS     Abfrageintervall                Standard 250",
    "  -mode=pull       eigene Abfrageschleife statt Push-Polling",
    "  -no-open         Browser nicht automatisch öffnen",
    "  -debug           Protokoll-Verkehr ausgeben",
    "  -osm=DATEI       OSM-Daten (.osm.pbf oder .orvekrail) für die Gleiszuordnung",
    "                   Standard: größte .osm.pbf neben der Exe, sonst größte .orvekrail",
    "  -lan             Karte auch für Geräte im Heimnetz freigeben (z. B. Tablet),",
    "                   Zugriffe von außen werden abgewiesen",
    "  -lan=NETZ        nur bestimmte Netze/Geräte, z. B. -lan=192.168.2.0/24",
    "                   oder -lan=192.168.2.50 (mehrere mit Komma)",
    "  -extern          Karte für ALLE Adressen freigeben (unsicher)",
    "",
    "Beispiele:",
    "  %[1]s -ip=192.168.2.3 -port=1234",
    "  %[1]s -ip=\"192.168.2.3\" -port=\"1234\"",
    "  %[1]s 192.168.2.3 1234",
};

}  // namespace

// Drops case, "-" and "_", so "HTTP_Port" and "http-port" both become "httpport". Names in the
// alias table must therefore contain none of these.
std::string normKey(std::string_view name) {
  std::string out;
  for (char c : lower(cleanValue(name)))
    if (c != '-' && c != '_') out += c;
  return out;
}

std::optional<int> parsePort(std::string_view text) {
  auto v = parseDecimal(trimUnicodeSpace(text));
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

// On help or failure `out` stays untouched. Host, port, map port, interval, mode and OSM file keep
// their value from `out` when not given.
Result<ArgsAction> parseArgs(const std::vector<std::string>& args, Settings& out) {
  std::array<std::string, kKeyCount> entry;  // an empty entry counts as none
  std::vector<std::string> bare;

  // Scan: collect one entry per key and the bare values.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& typed = args[i];
    std::string arg = cleanValue(typed);
    if (arg.empty()) continue;
    if (arg[0] != '-' && arg[0] != '/') {
      bare.push_back(arg);
      continue;
    }
    std::string_view rest(arg);
    while (!rest.empty() && (rest[0] == '-' || rest[0] == '/')) rest.remove_prefix(1);
    std::string_view name = rest;
    std::optional<std::string_view> value;
    if (size_t eq = rest.find('='); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    } else if (size_t colon = rest.find(':');
               colon != std::string_view::npos && lookup(normKey(rest.substr(0, colon)))) {
      name = rest.substr(0, colon);
      value = rest.substr(colon + 1);
    }
    auto key = lookup(normKey(name));
    if (!key) return fail(format("unbekannte Option %q", typed));

    if (*key == kLan) {
      // Without "=" or ":" the next argument is not consumed; it is scanned on its own.
      if (!value) {
        entry[kLan].assign(1, '1');
      } else {
        std::string v = cleanValue(*value);
        std::string l = lower(v);
        if (isOn(l))
          entry[kLan].assign(1, '1');
        else if (!isOff(l))
          entry[kLan] = v;  // a network list; empty switches lan off
      }
    } else if (isSwitch(*key)) {
      // An off word writes nothing, so it does not undo an earlier entry: "-debug -debug=off"
      // leaves debug on.
      if (!value || !isOff(lower(cleanValue(*value)))) entry[*key].assign(1, '1');
    } else {
      std::string v;
      if (value) {
        v = cleanValue(*value);
      } else {
        if (i + 1 >= args.size()) return fail(format("bei %q fehlt der Wert", typed));
        // The next argument is taken whatever it begins with. This lets "-osm /data/x.pbf" work,
        // while "-port -debug" makes "-debug" the port text, which parsePort later refuses.
        v = cleanValue(args[++i]);
      }
      if (v.empty()) return fail(format("bei %q fehlt der Wert", typed));
      // A repeated option overwrites the earlier one: "-port=1 -port=2" gives 2.
      entry[*key] = v;
    }
  }

  // Check, in a fixed order; the first failure ends the parse.
  if (bare.size() > 2) {
    std::string all;
    for (const auto& b : bare) {
      if (!all.empty()) all += ' ';
      all += b;
    }
    return fail(format("zu viele Angaben ohne Optionsnamen: %s", all));
  }
  // Bare values only fill gaps, the first as host and the second as port; named options win.
  if (!bare.empty() && entry[kHost].empty()) entry[kHost] = bare[0];
  if (bare.size() == 2 && entry[kPort].empty()) entry[kPort] = bare[1];
  // Help comes before the value checks, so "-port=abc -help" still shows the help. Unknown
  // options, missing values and a third bare value have already failed by now.
  if (!entry[kHelp].empty()) return ArgsAction::help;

  Settings s = out;
  if (!entry[kHost].empty()) {
    net::HostPort hp = net::splitHostPort(entry[kHost]);
    if (hp.host.empty() || hp.host.find_first_of(" \t/\\") != std::string::npos)
      return fail(format("ungültige Adresse %q", entry[kHost]));
    s.host = hp.host;
    s.hostGiven = true;
    // Has to run before the port check below, which then validates this port as well. A port given
    // by name or as second bare value takes precedence over the one in the address.
    if (!hp.port.empty() && entry[kPort].empty()) entry[kPort] = hp.port;
  }
  if (!entry[kPort].empty()) {
    auto p = parsePort(entry[kPort]);
    if (!p) return fail(format("ungültiger Port %q (erlaubt 1–65535)", entry[kPort]));
    s.port = *p;
    s.portGiven = true;
  }
  if (!entry[kHttp].empty()) {
    auto p = parsePort(entry[kHttp]);
    if (!p) return fail(format("ungültiger Karten-Port %q (erlaubt 1–65535)", entry[kHttp]));
    s.http = *p;
  }
  if (!entry[kInterval].empty()) {
    auto ms = parseDecimal(entry[kInterval]);
    if (!ms || *ms < 50 || *ms > 10000)
      return fail(format("ungültiges Intervall %q (erlaubt 50–10000 ms)", entry[kInterval]));
    s.interval = static_cast<int>(*ms);
  }
  if (!entry[kMode].empty()) {
    std::string m = lower(entry[kMode]);
    if (m != "push" && m != "pull") return fail(format("ungültiger Modus %q (push oder pull)", entry[kMode]));
    s.mode = m;
  }
  // Unlike the values above, switches and lan do not keep what `out` held; absent means off.
  s.noopen = !entry[kNoopen].empty();
  s.debug = !entry[kDebug].empty();
  s.extern_ = !entry[kExtern].empty();
  s.lan = false;
  s.lanNets.clear();
  if (!entry[kLan].empty()) {
    s.lan = true;
    // "1" is the scan's mark for lan without a list, and leaves lanNets empty.
    if (entry[kLan] != "1") {
      auto nets = net::parseNets(entry[kLan]);
      if (!nets) return std::unexpected(nets.error());
      s.lanNets = std::move(*nets);
    }
  }
  if (!entry[kOsm].empty()) {
    if (!pathExists(entry[kOsm])) return fail(format("OSM-Datei %q nicht gefunden", entry[kOsm]));
    s.osm = entry[kOsm];
  }
  out = std::move(s);
  return ArgsAction::run;
}

std::string usageFor(std::string_view programName) {
  std::string out;
  for (size_t i = 0; i < std::size(usageLines); ++i) {
    if (i > 0) out += '\n';
    std::string_view line = usageLines[i];
    // Searches only the rest of the line after each replacement, so a program name that itself
    // contains the placeholder is not expanded again. The 5 is the placeholder's length.
    for (size_t at; (at = line.find("%[1]s")) != std::string_view::npos;) {
      out.append(line.substr(0, at));
      out.append(programName);
      line.remove_prefix(at + 5);
    }
    out.append(line);
  }
  return out;
}

std::string usage() {
  std::string name;
  if (auto path = platform::programPath()) name = fileName(*path);
  // Covers both an unknown program path and one that ends in a separator.
  if (name.empty()) name = "Orvek_TSC_Trassenblick.exe";
  return usageFor(name);
}

void initArgs(int argc, char** argv) {
  auto parsed = parseArgs(platform::commandLineArgs(argc, argv), settings);
  if (!parsed) {
    writeRaw(format("Fehler in den Startparametern: %v\n\n%s\n\n", parsed.error(), usage()));
    // The code below dereferences `parsed`, so it relies on this call not returning.
    fatalWait("Relay wurde nicht gestartet.");
  }
  if (*parsed == ArgsAction::help) {
    writeRaw(usage() + "\n");
    std::exit(0);
  }
  setDebugLogging(settings.debug);
}

}  // namespace cli
