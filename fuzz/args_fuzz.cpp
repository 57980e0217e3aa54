// libFuzzer target: the command-line parser on arbitrary argument vectors.
//
// Input: the arguments, separated by NUL bytes. Whatever they are, the parse
// must either fill the settings with values in their ranges, or leave them
// untouched (help, or a failure with a German message that names what was
// wrong), and come to the same outcome when run again.
//
// Build and run: fuzz/run.sh args [seconds]   (clang-14 with libFuzzer; failing
// inputs are kept in fuzz/corpus/args/, which the tests replay).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "console/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Settings no parse could produce, so that any write to them shows.
Settings marked() {
  Settings s;
  s.host = "unberührt";
  s.port = -1;
  s.http = -2;
  s.interval = -3;
  s.mode = "unberührt";
  s.noopen = s.debug = s.lan = s.extern_ = s.hostGiven = s.portGiven = true;
  s.osm = "unberührt";
  s.lanNets.push_back(IpNet{});
  return s;
}

bool same(const Settings& a, const Settings& b) {
  return a.host == b.host && a.port == b.port && a.http == b.http && a.interval == b.interval && a.mode == b.mode &&
         a.noopen == b.noopen && a.debug == b.debug && a.osm == b.osm && a.lan == b.lan && a.lanNets == b.lanNets &&
         a.extern_ == b.extern_ && a.hostGiven == b.hostGiven && a.portGiven == b.portGiven;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  bool utf8 = true;
  while (!in.empty() || args.empty()) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    utf8 = utf8 && isValidUtf8(args.back());
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
    if (args.size() > 64) return 0;
  }

  // Once over marked settings (which only a run may change), once over the
  // defaults (which a run must leave in range).
  Settings s = marked();
  auto r = cli::parseArgs(args, s);
  Settings d;
  auto r2 = cli::parseArgs(args, d);
  check(r.has_value() == r2.has_value());

  if (!r) {
    check(same(s, marked()));
    check(!r.error().msg.empty() && r.error().msg == r2.error().msg);
    check(same(d, Settings{}));
    // Arguments as the system gives them (valid UTF-8) give a message that is.
    if (utf8) check(isValidUtf8(r.error().msg));
    return 0;
  }
  check(*r == *r2);
  if (*r == cli::ArgsAction::help) {
    check(same(s, marked()) && same(d, Settings{}));
    return 0;
  }
  s = d;
  check(s.port >= 1 && s.port <= 65535);
  check(s.http >= 1 && s.http <= 65535);
  check(s.interval >= 50 && s.interval <= 10000);
  check(s.mode == "push" || s.mode == "pull");
  check(!s.host.empty() && s.host.find_first_of(" \t/\\") == std::string::npos);
  check(s.lan || s.lanNets.empty());
  for (const IpNet& n : s.lanNets) check(n.prefix >= 0 && n.prefix <= 128);
  return 0;
}
