/*
 * Runs the command-line parser on whole argument lists and compares the outcome with expected
 * text. A result is judged through a helper that turns the settings into a short string naming
 * just what differs from the defaults, so a table row can state all expected effects at once, and
 * a side effect on another listed setting shows up too. One table covers run, help and error
 * outcomes with their exact messages; a second goes through the option aliases. Smaller tests
 * check key normalisation, port parsing and the usage text directly. The cases share no settings
 * object, as each parse gets a fresh one; the one thing shared is a small file on disk for the map
 * data options.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "net/ipnet.h"

namespace {

using cli::ArgsAction;
using cli::parseArgs;

// The settings that differ from the defaults, e.g. "host=pc port=1234
// hostGiven portGiven"; "" for untouched defaults.
std::string changed(const Settings& s) {
  // Comparing with a default-constructed object means that a value given explicitly but equal to
  // the default prints nothing. This is why "-interval=+250" and "-mode=push" expect "" in the
  // table.
  const Settings d;
  std::string out;
  // Puts one blank between parts and none at the ends. The order of the calls below is therefore
  // the word order the expected strings must use: host before port, the switches in between,
  // hostGiven and portGiven last.
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (s.host != d.host) add("host=" + s.host);
  // A port equal to the default leaves only its flag behind: "-ip=[::1]:47811" expects "host=::1
  // hostGiven portGiven" with no port part.
  if (s.port != d.port) add("port=" + std::to_string(s.port));
  if (s.http != d.http) add("http=" + std::to_string(s.http));
  if (s.interval != d.interval) add("interval=" + std::to_string(s.interval));
  if (s.mode != d.mode) add("mode=" + s.mode);
  if (s.noopen) add("noopen");
  if (s.debug) add("debug");
  if (s.osm != d.osm) add("osm=" + s.osm);
  if (s.lan) add("lan");
  if (!s.lanNets.empty()) {
    std::string nets;
    for (const auto& n : s.lanNets) {
      if (!nets.empty()) nets += ',';
      nets += net::cidrText(n);
    }
    add("nets=" + nets);
  }
  if (s.extern_) add("extern");
  // These two flags record that an address or port was given at all, whatever its value, and so
  // are printed without a look at the defaults.
  if (s.hostGiven) add("hostGiven");
  if (s.portGiven) add("portGiven");
  return out;
}

// An existing file with a non-ASCII name, for the -osm checks.
std::string osmFile() {
  // The static local runs the lambda on the first call only; later calls return the same path
  // without writing again. Both tables call this while they are being built, so the file exists
  // before a parse looks for it.
  static const std::string path = [] {
    std::string p = testing::TempDir() + "Köln Süd.osm.pbf";
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // and closed before its path is handed out.
    std::ofstream(p) << "x";
    return p;
  }();
  return path;
}

// The parser reports run and help as values but an error as a failed result; this enum puts the
// three outcomes side by side so that a table row can name one.
enum class Want { run, help, error };

// One row of the main table. For help rows the result text is not looked at, since the test itself
// demands untouched settings there.
struct ArgsCase {
  std::vector<std::string> args;
  Want want;
  std::string result;  // run: changed(); error: the message
};

// Builds the table on the first call instead of at program start, because some rows need the
// temporary folder and the file made by osmFile(). Rows with several faults at once fix which
// message wins: with both "-port=0" and "-ip=a b" present, the address is reported whatever the
// order of the arguments. Unknown options, missing values and surplus bare values are reported
// even after "-h", whereas a bad value such as "-port=0" is not.
const std::vector<ArgsCase>& argsCases() {
  static const std::vector<ArgsCase> cases = {
      // Defaults and the TSConductor address.
      {{}, Want::run, ""},
      {{"-ip=192.168.2.3:1234"}, Want::run, "host=192.168.2.3 port=1234 hostGiven portGiven"},
      {{"-ip=192.168.2.3:1234", "-port=5678"}, Want::run, "host=192.168.2.3 port=5678 hostGiven portGiven"},
      {{"-port=5678", "-ip=192.168.2.3:1234"}, Want::run, "host=192.168.2.3 port=5678 hostGiven portGiven"},
      {{"-ip:192.168.2.3:1234"}, Want::run, "host=192.168.2.3 port=1234 hostGiven portGiven"},
      {{"-ip=192.168.2.3:"}, Want::run, "host=192.168.2.3 hostGiven"},
      {{"-ip=1.2.3.4:99999"}, Want::error, "ungültiger Port \"99999\" (erlaubt 1–65535)"},
      {{"-ip=::1"}, Want::run, "host=::1 hostGiven"},
      {{"-ip=[::1]"}, Want::run, "host=::1 hostGiven"},
      {{"-ip=[::1]:47811"}, Want::run, "host=::1 hostGiven portGiven"},
      {{"-ip=:1234"}, Want::error, "ungültige Adresse \":1234\""},
      {{"-ip=pc name"}, Want::error, "ungültige Adresse \"pc name\""},
      {{"-ip=pc\tname"}, Want::error, "ungültige Adresse \"pc\\tname\""},
      {{"-ip=\\\\pc"}, Want::error, "ungültige Adresse \"\\\\\\\\pc\""},
      {{"-ip=pc/x"}, Want::error, "ungültige Adresse \"pc/x\""},
      {{"-ip=\u201e192.168.2.3\u201c"}, Want::run, "host=192.168.2.3 hostGiven"},
      {{"-ip=\"192.168.2.3\"", "-port=\"1234\""}, Want::run, "host=192.168.2.3 port=1234 hostGiven portGiven"},
      {{"\"-ip=192.168.2.3\""}, Want::run, "host=192.168.2.3 hostGiven"},
      {{"-port=1234"}, Want::run, "port=1234 portGiven"},
      {{"-port=+80"}, Want::run, "port=80 portGiven"},
      {{"-port=-80"}, Want::error, "ungültiger Port \"-80\" (erlaubt 1–65535)"},
      {{"-port=0"}, Want::error, "ungültiger Port \"0\" (erlaubt 1–65535)"},
      {{"-port=65536"}, Want::error, "ungültiger Port \"65536\" (erlaubt 1–65535)"},
      {{"-port=65535"}, Want::run, "port=65535 portGiven"},
      // Bare values.
      {{"192.168.2.3", "1234"}, Want::run, "host=192.168.2.3 port=1234 hostGiven portGiven"},
      {{"192.168.2.3"}, Want::run, "host=192.168.2.3 hostGiven"},
      {{"192.168.2.3", "1234", "x"}, Want::error, "zu viele Angaben ohne Optionsnamen: 192.168.2.3 1234 x"},
      {{"\u201ea\u201c", " b ", "'c'"}, Want::error, "zu viele Angaben ohne Optionsnamen: a b c"},
      {{"-ip=pc", "a", "1234"}, Want::run, "host=pc port=1234 hostGiven portGiven"},
      {{"-port=1", "a", "b"}, Want::run, "host=a port=1 hostGiven portGiven"},
      {{"a", "b"}, Want::error, "ungültiger Port \"b\" (erlaubt 1–65535)"},
      {{"\"\"", "  ", "\u201e\u201c", ""}, Want::run, ""},  // empty after cleaning: skipped
      // Values in the next argument.
      {{"-port", "1234"}, Want::run, "port=1234 portGiven"},
      {{"/PORT:1234"}, Want::run, "port=1234 portGiven"},
      {{"-port"}, Want::error, "bei \"-port\" fehlt der Wert"},
      {{"-port=  "}, Want::error, "bei \"-port=  \" fehlt der Wert"},
      {{"-ip", "\"\""}, Want::error, "bei \"-ip\" fehlt der Wert"},
      {{"-osm="}, Want::error, "bei \"-osm=\" fehlt der Wert"},
      {{"-port", "-debug"}, Want::error, "ungültiger Port \"-debug\" (erlaubt 1–65535)"},
      {{"-ip", "-debug"}, Want::run, "host=-debug hostGiven"},
      // Switches.
      {{"-debug"}, Want::run, "debug"},
      {{"-debug=off"}, Want::run, ""},
      {{"-debug=NEIN"}, Want::run, ""},
      {{"-debug:0"}, Want::run, ""},
      {{"-debug=xyz"}, Want::run, "debug"},
      {{"-debug="}, Want::run, "debug"},
      {{"-debug", "-debug=0"}, Want::run, "debug"},
      {{"-debug", "1234"}, Want::run, "host=1234 debug hostGiven"},  // a switch never takes the next argument
      {{"-no-open", "-extern"}, Want::run, "noopen extern"},
      // -lan forms.
      {{"-lan"}, Want::run, "lan"},
      {{"-lan=ja"}, Want::run, "lan"},
      {{"-lan=ON"}, Want::run, "lan"},
      {{"-lan=nein"}, Want::run, ""},
      {{"-lan", "-lan=nein"}, Want::run, "lan"},
      {{"-lan", "-lan="}, Want::run, ""},
      {{"-lan=\"\""}, Want::run, ""},
      {{"-lan=192.168.2.50,192.168.2.51"}, Want::run, "lan nets=192.168.2.50/32,192.168.2.51/32"},
      {{"-lan=192.168.2.0/24;10.1.2.3 fd00::/8"}, Want::run, "lan nets=192.168.2.0/24,10.1.2.3/32,fd00::/8"},
      {{"-lan=10.0.0.0/8", "-lan"}, Want::run, "lan"},
      {{"-lan", "192.168.2.0/24"}, Want::error, "ungültige Adresse \"192.168.2.0/24\""},
      {{"-lan=192.168.2.300"}, Want::error, "ungültige Adresse \"192.168.2.300\""},
      {{"-lan=192.168.2.0/33"}, Want::error, "ungültige Netzmaske \"192.168.2.0/33\" (Beispiel: 192.168.2.0/24)"},
      {{"-lan=,,"}, Want::error, "keine Adresse angegeben"},
      {{"-lan=10.0.0.0/8", "-extern"}, Want::run, "lan nets=10.0.0.0/8 extern"},
      // Interval and mode.
      {{"-interval=49"}, Want::error, "ungültiges Intervall \"49\" (erlaubt 50–10000 ms)"},
      {{"-interval=10001"}, Want::error, "ungültiges Intervall \"10001\" (erlaubt 50–10000 ms)"},
      {{"-interval=1e3"}, Want::error, "ungültiges Intervall \"1e3\" (erlaubt 50–10000 ms)"},
      {{"-interval=99999999999999999999"},
       Want::error,
       "ungültiges Intervall \"99999999999999999999\" (erlaubt 50–10000 ms)"},
      {{"-interval=50"}, Want::run, "interval=50"},
      {{"-interval=10000"}, Want::run, "interval=10000"},
      {{"-interval=+250"}, Want::run, ""},
      {{"-interval", "100"}, Want::run, "interval=100"},
      {{"-mode=PULL"}, Want::run, "mode=pull"},
      {{"-mode=push"}, Want::run, ""},
      {{"-mode=Pul"}, Want::error, "ungültiger Modus \"Pul\" (push oder pull)"},
      // Map port.
      {{"-http-port=8081"}, Want::run, "http=8081"},
      {{"--HTTP_PORT=8081"}, Want::run, "http=8081"},
      {{"/WebPort", "8081"}, Want::run, "http=8081"},
      {{"-http-port=0"}, Want::error, "ungültiger Karten-Port \"0\" (erlaubt 1–65535)"},
      // OSM source.
      {{"-osm=" + osmFile()}, Want::run, "osm=" + osmFile()},
      {{"-osm", "\u201e" + osmFile() + "\u201c"}, Want::run, "osm=" + osmFile()},
      {{"-osm=/gibt/es/nicht.osm.pbf"}, Want::error, "OSM-Datei \"/gibt/es/nicht.osm.pbf\" nicht gefunden"},
      {{"-osm:C:\\daten\\x.osm.pbf"}, Want::error, "OSM-Datei \"C:\\\\daten\\\\x.osm.pbf\" nicht gefunden"},
      {{"-osm=" + testing::TempDir()}, Want::run, "osm=" + testing::TempDir()},  // a folder counts
      // Unknown options.
      {{"-foo"}, Want::error, "unbekannte Option \"-foo\""},
      {{"-foo=1"}, Want::error, "unbekannte Option \"-foo=1\""},
      {{"-foo:1"}, Want::error, "unbekannte Option \"-foo:1\""},
      {{" \u201e-foo\u201c"}, Want::error, "unbekannte Option \" \u201e-foo\u201c\""},
      {{"-"}, Want::error, "unbekannte Option \"-\""},
      {{"--"}, Want::error, "unbekannte Option \"--\""},
      {{"/"}, Want::error, "unbekannte Option \"/\""},
      {{"-port=1", "-nope", "-port"}, Want::error, "unbekannte Option \"-nope\""},
      // Help.
      {{"-h"}, Want::help, ""},
      {{"/?"}, Want::help, ""},
      {{"--Hilfe"}, Want::help, ""},
      {{"-help=1"}, Want::help, ""},
      {{"-help=nein"}, Want::run, ""},
      {{"-h", "-port=0", "-osm=/gibt/es/nicht"}, Want::help, ""},
      {{"-port=0", "-h"}, Want::help, ""},
      {{"-h", "-bogus"}, Want::error, "unbekannte Option \"-bogus\""},
      {{"-h", "-port"}, Want::error, "bei \"-port\" fehlt der Wert"},
      {{"-h", "a", "b", "c"}, Want::error, "zu viele Angaben ohne Optionsnamen: a b c"},
      // The order of the checks: address, port, map port, interval, mode, lan, osm.
      {{"-osm=/gibt/es/nicht", "-lan=x", "-mode=x", "-interval=1", "-http=0", "-port=0", "-ip=a b"},
       Want::error,
       "ungültige Adresse \"a b\""},
      {{"-osm=/gibt/es/nicht", "-lan=x", "-mode=x", "-interval=1", "-http=0", "-port=0"},
       Want::error,
       "ungültiger Port \"0\" (erlaubt 1–65535)"},
      {{"-osm=/gibt/es/nicht", "-lan=x", "-mode=x", "-interval=1", "-http=0"},
       Want::error,
       "ungültiger Karten-Port \"0\" (erlaubt 1–65535)"},
      {{"-osm=/gibt/es/nicht", "-lan=x", "-mode=x", "-interval=1"},
       Want::error,
       "ungültiges Intervall \"1\" (erlaubt 50–10000 ms)"},
      {{"-osm=/gibt/es/nicht", "-lan=x", "-mode=x"}, Want::error, "ungültiger Modus \"x\" (push oder pull)"},
      {{"-osm=/gibt/es/nicht", "-lan=x"}, Want::error, "ungültige Adresse \"x\""},
  };
  return cases;
}

// Brackets keep empty and blank arguments visible in a failure message: the list "", " b " becomes
// "[][ b ]".
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// Runs each row on its own Settings object, so nothing carries over from one row to the next and
// the row order does not matter.
TEST(ParseArgs, Table) {
  for (const ArgsCase& c : argsCases()) {
    // Adds the row's arguments to any failure reported inside this loop pass; without it a failure
    // would show only the line in the switch, which many rows share.
    SCOPED_TRACE(joinArgs(c.args));
    Settings s;
    auto r = parseArgs(c.args, s);
    switch (c.want) {
      case Want::run:
        // This must be an ASSERT, because the next line dereferences the result, which holds a
        // value only on success. A failed ASSERT leaves the whole test, so the rows after it are
        // not run, while a failed EXPECT lets the loop go on.
        ASSERT_TRUE(r.has_value()) << r.error().msg;
        EXPECT_EQ(*r, ArgsAction::run);
        EXPECT_EQ(changed(s), c.result);
        break;
      case Want::help:
        ASSERT_TRUE(r.has_value()) << r.error().msg;
        EXPECT_EQ(*r, ArgsAction::help);
        // Holds also when other options stand beside the help option, as in "-h -port=0".
        EXPECT_EQ(changed(s), "") << "help leaves the settings alone";
        break;
      case Want::error:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().msg, c.result);
        // Shows that the caller's object is not filled step by step: in "-port=1 -nope -port" the
        // first option is valid, yet the port must still have its default after the error.
        EXPECT_EQ(changed(s), "") << "a failed parse leaves the settings alone";
        break;
    }
  }
}

// Every alias reaches its key, whatever its spelling.
TEST(ParseArgs, AllAliases) {
  // Here want is either the text from changed() or the word "help", which stands for the help
  // outcome.
  struct Alias {
    std::string arg;
    std::string want;
  };
  // Fetched once, since the three map file aliases need the path both in the argument and in the
  // expected text.
  const std::string f = osmFile();
  const Alias cases[] = {
      {"-ip=pc", "host=pc hostGiven"},
      {"-Host=pc", "host=pc hostGiven"},
      {"/server:pc", "host=pc hostGiven"},
      {"--TSC_Host=pc", "host=pc hostGiven"},
      {"-tsc-ip=pc", "host=pc hostGiven"},
      {"-ADDRESS=pc", "host=pc hostGiven"},
      {"-adresse=pc", "host=pc hostGiven"},
      {"-port=2", "port=2 portGiven"},
      {"-tsc_port=2", "port=2 portGiven"},
      {"-http-port=3", "http=3"},
      {"-web_port=3", "http=3"},
      {"-HTTP=3", "http=3"},
      {"/web:3", "http=3"},
      {"-interval=60", "interval=60"},
      {"-Intervall=60", "interval=60"},
      {"-mode=pull", "mode=pull"},
      {"-modus=pull", "mode=pull"},
      {"-no-open", "noopen"},
      {"-no_browser", "noopen"},
      {"-DEBUG", "debug"},
      {"-osm=" + f, "osm=" + f},
      {"-pbf=" + f, "osm=" + f},
      {"-osm-file=" + f, "osm=" + f},
      {"-lan", "lan"},
      {"-Heimnetz", "lan"},
      {"-netz", "lan"},
      {"-extern", "extern"},
      {"/Internet", "extern"},
      {"-help", "help"},
      {"-H", "help"},
      {"-?", "help"},
      {"-hilfe", "help"},
  };
  // Ties the table to a fixed number of aliases. Adding or removing a row stops the build until
  // this number is changed too, so an alias cannot drop out of the test unnoticed.
  static_assert(std::size(cases) == 32);
  for (const Alias& c : cases) {
    SCOPED_TRACE(c.arg);
    Settings s;
    auto r = parseArgs({c.arg}, s);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    // Help leaves the settings untouched, so changed() would give "" and could not tell it from a
    // switch that did nothing; the word "help" is compared instead.
    EXPECT_EQ(*r == ArgsAction::help ? "help" : changed(s), c.want);
  }
}

// Keys are compared in this reduced form, which is how "-HTTP_PORT" and "-http-port" meet. Quotes
// and blanks around the key go as well, and a key of separators alone ends up empty. The expected
// text for "Übung" is split in two literals because a hex escape takes in all hex digits that
// follow, and the "b" would be one of them.
TEST(NormKey, CleansLowersAndDropsSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"http-port", "httpport"},
      {"HTTP_PORT", "httpport"},
      {"WebPort", "webport"},
      {"-_-", ""},
      {" \u201eNo-Open\u201c ", "noopen"},
      {"?", "?"},
      {"Übung",
       "\xc3\x9c"
       "bung"},  // only ASCII letters are lowered; no alias has others
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cli::normKey(in), want) << in;
}

// In this table 0 means that the text is refused, which is unambiguous because 0 is no permitted
// port. Leading zeros do not switch to octal ("0080" is 80), one plus sign is accepted but not
// "+-", blanks around the number are ignored but not inside it, and digits other than ASCII ones
// are refused.
TEST(ParsePort, RangeSignAndSpaces) {
  const std::pair<const char*, int> cases[] = {
      {"1", 1},     {"65535", 65535}, {"0", 0},      {"65536", 0},
      {"+80", 80},  {"-80", 0},       {" 80\t", 80}, {"\u00a080", 80},
      {"0080", 80}, {"8 0", 0},       {"", 0},       {"+", 0},
      {"80x", 0},   {"0x50", 0},      {"+-80", 0},   {"99999999999999999999", 0},
      {"١٢", 0},
  };
  for (const auto& [in, want] : cases) {
    auto p = cli::parsePort(in);
    // An empty result becomes 0 here, so accepted and refused texts can share one comparison.
    EXPECT_EQ(p.value_or(0), want) << in;
  }
}

// Compares the complete text first, then measures the columns separately. The second part guards
// the layout when someone edits both the usage text and the expected copy: a description that
// moved by one character would pass the first check but not the second.
TEST(Usage, ByteForByteWithColumns) {
  const std::string u = cli::usageFor("Relay.exe");
  const std::string want =
      "Aufruf:  Relay.exe [Optionen]      (alle Optionen sind optional)\n"
      "\n"
      "  -ip=ADRESSE      Adresse des TSConductor         Standard 127.0.0.1 (dieser PC)\n"
      "                   auch als ADRESSE:PORT möglich, z. B. -ip=192.168.2.3:1234\n"
      "  -port=PORT       Port des TSConductor            Standard 47811\n"
      "  -http-port=PORT  Port der Karte im Browser       Standard 8080\n"
      "  -interval=MS     Abfrageintervall                Standard 250\n"
      "  -mode=pull       eigene Abfrageschleife statt Push-Polling\n"
      "  -no-open         Browser nicht automatisch öffnen\n"
      "  -debug           Protokoll-Verkehr ausgeben\n"
      "  -osm=DATEI       OSM-Daten (.osm.pbf oder .orvekrail) für die Gleiszuordnung\n"
      "                   Standard: größte .osm.pbf neben der Exe, sonst größte .orvekrail\n"
      "  -lan             Karte auch für Geräte im Heimnetz freigeben (z. B. Tablet),\n"
      "                   Zugriffe von außen werden abgewiesen\n"
      "  -lan=NETZ        nur bestimmte Netze/Geräte, z. B. -lan=192.168.2.0/24\n"
      "                   oder -lan=192.168.2.50 (mehrere mit Komma)\n"
      "  -extern          Karte für ALLE Adressen freigeben (unsicher)\n"
      "\n"
      "Beispiele:\n"
      "  Relay.exe -ip=192.168.2.3 -port=1234\n"
      "  Relay.exe -ip=\"192.168.2.3\" -port=\"1234\"\n"
      "  Relay.exe 192.168.2.3 1234";
  EXPECT_EQ(u, want);

  // Columns, counted in characters: descriptions and continuation lines
  // start in column 20, "Standard" stands in column 52 in lines 3, 5, 6, 7.
  std::vector<std::u32string> lines;
  // Collects the current line with one element per character, so that an index into it is a column
  // even after an umlaut.
  std::u32string cur;
  for (size_t i = 0; i < u.size();) {
    unsigned char c = u[i];
    // The first byte of a UTF-8 character tells its length. The "ö" in "möglich" starts with 0xC3,
    // which is below 0xE0, so it takes two bytes but counts as one column.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      // Only the number of characters matters, so a multi-byte one is stored as the same
      // placeholder whatever it is; the checks below search for ASCII text only.
      cur += static_cast<char32_t>(n == 1 ? c : 0xFFFD);
    }
    // Stepping by the whole character keeps the index on a first byte, which the length rule above
    // depends on.
    i += n;
  }
  // The text does not end in a newline, so the loop has not stored its last line yet.
  lines.push_back(cur);
  ASSERT_EQ(lines.size(), 22u);
  for (int l : {3, 5, 6, 7}) EXPECT_EQ(lines[l - 1].find(U"Standard"), 51u) << "line " << l;
  for (int l = 3; l <= 17; ++l) {
    SCOPED_TRACE(l);
    ASSERT_GT(lines[l - 1].size(), 20u);
    EXPECT_EQ(lines[l - 1][18], U' ');
    EXPECT_NE(lines[l - 1][19], U' ');
  }
}

// The name comes from the running executable, so this test depends on the test program being
// called cli_tests and fails if that target is renamed.
TEST(Usage, NamesTheRunningProgram) {
  const std::string u = cli::usage();
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // for the prefix.
  EXPECT_EQ(u.rfind("Aufruf:  cli_tests [Optionen]", 0), 0u) << u.substr(0, 60);
  EXPECT_NE(u.find("\n  cli_tests 192.168.2.3 1234"), std::string::npos);
  // The usage text carries no final newline; whoever prints it adds one.
  EXPECT_NE(u.back(), '\n');
}

}  // namespace
