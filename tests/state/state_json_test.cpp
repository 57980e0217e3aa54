// The live state's JSON: key order, null for absent values, numbers, escapes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "state/state.h"

namespace {

TEST(StateJSON, StartValues) {
  EXPECT_EQ(toJSON(State{}),
            "{\"relay\":\"ok\",\"tsc\":\"disconnected\",\"mode\":\"push\",\"loco\":null,\"lat\":null,\"lon\":null,"
            "\"heading\":null,\"gradient\":null,\"tunnel\":null,\"speed\":null,\"gameTime\":null,\"lastData\":0}");
}

// Optional fields hold a value here, so none prints as null. A gradient of 0 and a tunnel of false
// must still appear as values, because null stands for an absent one.
TEST(StateJSON, FullRecordAfterDisconnect) {
  State s;
  s.Tsc = "disconnected";
  s.Mode = "pull";
  s.Loco = "DB BR 101.:.Expert.:.Pack";
  s.Lat = 52.52;
  s.Lon = 13.405;
  s.Heading = -1.5707963267948966;
  s.Gradient = 0;
  s.Tunnel = false;
  // In doubles this sum is not 0.3, so the text needs all 17 significant digits to read back as
  // the same value.
  s.Speed = 0.1 + 0.2;
  s.GameTime = "07:05:00";
  s.LastData = 1765962000123;
  EXPECT_EQ(toJSON(s),
            "{\"relay\":\"ok\",\"tsc\":\"disconnected\",\"mode\":\"pull\",\"loco\":\"DB BR 101.:.Expert.:.Pack\","
            "\"lat\":52.52,\"lon\":13.405,\"heading\":-1.5707963267948966,\"gradient\":0,\"tunnel\":false,"
            "\"speed\":0.30000000000000004,\"gameTime\":\"07:05:00\",\"lastData\":1765962000123}");
}

TEST(StateJSON, NumbersReadBackExactly) {
  // The list spans the double range, from the smallest subnormal (5e-324) to the largest finite
  // value. The last literal already rounds to 47 when compiled.
  for (double v : {1e-7, 123456789.123456789, 5e-324, 1.7976931348623157e308, -0.0, 1e21, 47.000000000000001}) {
    State s;
    s.Lat = v;
    auto j = nlohmann::json::parse(toJSON(s));
    EXPECT_EQ(j["lat"].get<double>(), v);
  }
}

TEST(StateJSON, NonFiniteNumbersAreNull) {
  State s;
  s.Lat = std::numeric_limits<double>::quiet_NaN();
  s.Lon = std::numeric_limits<double>::infinity();
  s.Speed = -std::numeric_limits<double>::infinity();
  auto j = nlohmann::json::parse(toJSON(s));  // must stay valid JSON
  EXPECT_TRUE(j["lat"].is_null());
  EXPECT_TRUE(j["lon"].is_null());
  EXPECT_TRUE(j["speed"].is_null());
}

TEST(StateJSON, TextsAreEscapedOnOneLine) {
  State s;
  // The explicit length is the 16 bytes of the text: 14 single-byte characters plus two for ü in
  // UTF-8.
  s.Loco = std::string("a\"b\\c\nd\re\tf\x01g\x7fü", 16);
  std::string json = toJSON(s);
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_NE(json.find(R"("loco":"a\"b\\c\nd\re\tf\u0001g\u007fü")"), std::string::npos) << json;
  EXPECT_EQ(nlohmann::json::parse(json)["loco"].get<std::string>(), *s.Loco);

  // The literal is split because a hex escape takes all hex digits that follow: "\xA0218" would be
  // read as one oversized character. A0 is a continuation byte without a lead, C3 a lead byte
  // without its continuation.
  s.Loco =
      "BR\xA0"
      "218\xC3";  // not UTF-8: still valid JSON, one U+FFFD per broken sequence
  EXPECT_EQ(nlohmann::json::parse(toJSON(s))["loco"].get<std::string>(),
            "BR\xEF\xBF\xBD"
            "218\xEF\xBF\xBD");
}

TEST(StateJSON, AccessorsTakeTheLock) {
  {
    // The inner scope gives up stateMu before loco() and mode() run, so an accessor that locks the
    // same mutex does not wait on its own thread.
    std::lock_guard lock(stateMu);
    state.Loco.reset();
    state.Mode = "pull";
  }
  EXPECT_EQ(loco(), "");
  EXPECT_EQ(mode(), "pull");
  {
    std::lock_guard lock(stateMu);
    state.Loco = "BR 218";
    // The temporary is complete before the assignment, so Loco survives while Mode falls back from
    // "pull" to its default. The last check depends on that, as it compares with a State where
    // Loco alone is set.
    state = State{.Loco = state.Loco};
  }
  EXPECT_EQ(loco(), "BR 218");
  EXPECT_EQ(stateJSON(), toJSON(State{.Loco = "BR 218"}));
}

}  // namespace
