// pbf-shift: command line of the renumbering of a sorted .osm.pbf (shift.h).
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>
#include <cstdlib>

#include "shift.h"

namespace {

// Turns the command line into a pbfshift::options and two file names, then hands both to
// shiftFile, which does all the work. Options and names may be mixed in any order. The exit code
// is 0 on success or help, 1 when shiftFile fails and 2 for a bad command line.
constexpr std::string_view kUsage =
    "pbf-shift – nummeriert eine sortierte .osm.pbf um wie `osmium renumber -s NEXT,NEXT,NEXT`,\n"
    "blockweise und ohne Zuordnungstabelle im Speicher\n"
    "\n"
    "  pbf-shift [OPTIONEN] EINGABE AUSGABE\n"
    "\n"
    "  --next=N      erste neue ID (Vorgabe: eins über der größten ID der Datei)\n"
    "  --level=N     zlib-Stufe der neu geschriebenen Blöcke, 0 bis 9 (Vorgabe: 6)\n"
    "  --threads=N   Anzahl der Arbeiter (Vorgabe: einer je Kern)\n"
    "  --progress    alle paar Sekunden den Fortschritt melden\n";

// False means only that arg is not name=..., so the caller can try the next option; a matching
// name with a bad value ends the process here.
bool number(std::string_view arg, std::string_view name, int64_t& out) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  std::string_view v = arg.substr(name.size() + 1);
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Requiring p at the end refuses "12x"; an empty value or one beyond int64_t sets ec.
  if (ec != std::errc() || p != v.data() + v.size()) {
    std::fprintf(stderr, "pbf-shift: ungültige Zahl in %.*s\n", static_cast<int>(arg.size()), arg.data());
    std::exit(2);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  pbfshift::options o;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    int64_t n = 0;
    if (a == "-h" || a == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      // A number out of range, such as --level=12, fails its test here, matches no later name and
      // ends up as an invalid option below.
      return 0;
    } else if (number(a, "--next", n) && n > 0) {
      o.next = n;
    } else if (number(a, "--level", n) && n >= 0 && n <= 9) {
      o.level = static_cast<int>(n);
    } else if (number(a, "--threads", n) && n > 0 && n <= 256) {
      o.threads = static_cast<int>(n);
    } else if (a == "--progress") {
      o.progress = true;
    } else if (!a.starts_with("-") || a == "-") {
      files.emplace_back(a);
    } else {
      // Printing kUsage with %s relies on it viewing a whole, null-terminated literal.
      std::fprintf(stderr, "pbf-shift: unbekannte oder ungültige Option %s\n%s", argv[i], kUsage.data());
      return 2;
    }
  }
  if (files.size() != 2) {
    std::fprintf(stderr, "%s", kUsage.data());
    return 2;
  }
  auto r = pbfshift::shiftFile(files[0], files[1], o);
  if (!r) {
    std::fprintf(stderr, "pbf-shift: %s\n", r.error().msg.c_str());
    return 1;
  }
  // The counts cover elements present in the file; ids that are only referred to also get new
  // numbers but are not included.
  std::fprintf(stderr, "pbf-shift: %s: neue IDs ab %lld (%lld Knoten, %lld Wege, %lld Relationen, %lld Blöcke)\n",
               files[1].c_str(), static_cast<long long>(r->next), static_cast<long long>(r->nodes),
               static_cast<long long>(r->ways), static_cast<long long>(r->relations), static_cast<long long>(r->blobs));
  return 0;
}
