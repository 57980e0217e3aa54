// The JSON string writer on the texts of real rail data, against the check-
// then-copy writer "/rail" had before broken UTF-8 was replaced (a scan for
// bytes to escape, then one copy), alternating in one run.
//
//   json_string FILE.osm.pbf [rounds=5]
//
// Writes the name, ref, track ref and usage of every way, as "/rail" does,
// into one buffer, many times per round; prints ns per text of each writer
// and their ratio.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.h"
#include "console/json.h"
#include "console/log.h"
#include "rail/extract.h"

namespace {

// The former writer: texts without a byte to escape are copied whole;
// others byte by byte, other bytes (also broken UTF-8) unchanged.
char* checkThenCopy(char* p, std::string_view t) {
  static const char hex[] = "0123456789abcdef";
  *p++ = '"';
  bool plain = true;
  for (char ch : t) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) plain = false;
  }
  if (plain) {
    std::memcpy(p, t.data(), t.size());
    p += t.size();
  } else {
    for (char ch : t) {
      auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        *p++ = '\\', *p++ = ch;
      } else if (c < 0x20 || c == 0x7F) {
        std::memcpy(p, "\\u00", 4);
        p += 4;
        *p++ = hex[c >> 4], *p++ = hex[c & 15];
      } else {
        *p++ = ch;
      }
    }
  }
  *p++ = '"';
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.osm.pbf [rounds=5]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  setLogSink([](std::string_view) {});
  auto d = rail::extractRail(argv[1]);
  if (!d) {
    std::fprintf(stderr, "%s\n", d.error().msg.c_str());
    return 1;
  }
  std::vector<std::string_view> texts;
  size_t bytes = 0, nonAscii = 0;
  for (const rail::railWay& w : d->Ways)
    for (uint32_t t : {w.Name, w.Ref, w.TrackRef, w.Usage}) {
      std::string_view s = d->text(t);
      texts.push_back(s);
      bytes += s.size();
      for (char c : s) nonAscii += static_cast<unsigned char>(c) >= 0x80;
    }
  std::string buf(bytes * 6 + texts.size() * 2 + 16, '\0');
  const int repeat = static_cast<int>(std::max<size_t>(1, 20'000'000 / std::max<size_t>(1, bytes + texts.size())));
  auto run = [&](auto write) {
    const int64_t start = bench::nowNs();
    size_t total = 0;
    for (int k = 0; k < repeat; ++k) {
      char* p = buf.data();
      for (std::string_view s : texts) p = write(p, s);
      total += static_cast<size_t>(p - buf.data());
    }
    if (total == 0) std::puts("");  // keeps the work
    return static_cast<double>(bench::nowNs() - start) /
           (static_cast<double>(repeat) * static_cast<double>(texts.size()));
  };
  std::printf("%zu texts, %zu bytes (%zu not ASCII), %d passes per round\n", texts.size(), bytes, nonAscii, repeat);
  std::vector<double> now, before;
  for (int r = 0; r < rounds; ++r) {
    now.push_back(run(writeJsonString));
    before.push_back(run(checkThenCopy));
    std::printf("round %d: writeJsonString %.2f ns/text | check-then-copy %.2f ns/text\n", r + 1, now.back(),
                before.back());
  }
  const double a = bench::percentile(now, 50), b = bench::percentile(before, 50);
  std::printf("median: writeJsonString %.2f ns/text, check-then-copy %.2f ns/text, ratio %.2f\n", a, b, a / b);
  return 0;
}
