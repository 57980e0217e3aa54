// libFuzzer target: TSConductor's byte stream, cut into arbitrary reads,
// through the framer and message interpretation into the live state.
//
// Input: the first byte seeds the read sizes (and where a command leaves
// between two reads), the rest is the stream. After every read (and after the silence at the end) the state must hold
// its invariants: finite positions, a speed that is finite and never negative, state JSON that parses, and every
// delivered message valid UTF-8, trimmed, free of control characters other than tab, line feed and carriage return.
//
// Build and run: fuzz/run.sh link [seconds]   (clang-14 with libFuzzer; failing
// inputs are kept in fuzz/corpus/link/, which the tests replay).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "console/log.h"
#include "console/utf8.h"
#include "link/conn.h"
#include "link/framer.h"
#include "link/interpret.h"
#include "link/text.h"
#include "state/state.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkMessage(const std::string& m) {
  check(isValidUtf8(m));
  check(trimUnicodeSpace(m).size() == m.size());
  for (unsigned char c : m) check(c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
  check(m.find("\xEF\xBB\xBF") == std::string::npos);
}

void checkState() {
  std::string text;
  {
    std::lock_guard lock(stateMu);
    for (const auto& v : {state.Lat, state.Lon, state.Heading, state.Gradient})
      if (v) check(std::isfinite(*v));
    if (state.Speed) check(std::isfinite(*state.Speed) && *state.Speed >= 0);
    if (state.Loco) check(isValidUtf8(*state.Loco));
    text = toJSON(state);
  }
  auto doc = nlohmann::json::parse(text, nullptr, false);
  check(!doc.is_discarded() && doc.is_object() && doc.size() == 12);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    setLogSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  {
    std::lock_guard lock(stateMu);
    state = State{};
    book = SessionBook{};
  }
  resetHintCount();

  uint32_t seed = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t written = 0;
  simlink::conn c([&](std::string_view bytes) { return written += bytes.size(), true; }, [] {});
  simlink::framer f(
      [&](const std::string& m) {
        checkMessage(m);
        simlink::onMessage(c, m);
      },
      3600 * 1000);
  while (!stream.empty()) {
    seed = seed * 1103515245u + 12345u;
    // Mostly small reads, now and then a large one: the framer's cuts and
    // bounds meet every position.
    size_t n = (seed >> 16) % 8 == 0 ? (seed >> 8) % 4096 + 1 : (seed >> 16) % 64 + 1;
    n = std::min(n, stream.size());
    f.push(simlink::latin1Decode(stream.substr(0, n)));
    stream.remove_prefix(n);
    if ((seed >> 4) % 16 == 0) f.cut();  // now and then a command leaves between two reads
    checkState();
  }
  f.flush();
  checkState();
  check(written == 0);  // interpretation never sends a command
  return 0;
}
