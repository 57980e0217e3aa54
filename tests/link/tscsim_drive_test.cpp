// tsc-sim's drive files: what a replay reads and where the train is between
// two samples.
#ifdef RELAY_HAVE_TSCSIM

#include <gtest/gtest.h>

#include "drive.h"

namespace tscsim {
namespace {

TEST(TscSimDrive, FilesAndTheirErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty = reads
    size_t samples;
  } cases[] = {
      {"two samples, comments and blank lines",
       "# Fahrt\n\n{\"time\":0,\"lat\":50,\"lon\":7,\"loco\":\"A.:.B\"}\r\n{\"time\":10,\"lat\":51}\n", "", 2},
      {"locomotive under its long key", R"({"time":0,"locomotive":"A.:.B"})", "", 1},
      {"empty", "# nichts\n", "Fahrt: keine Einträge.", 0},
      {"not an object", "{\"time\":0}\n[1,2]\n", "Fahrt: Zeile 2 ist kein JSON-Objekt.", 0},
      {"wrong type", R"({"time":"morgen"})", "Fahrt: Zeile 1 hat einen Wert vom falschen Typ.", 0},
      {"time going back", "{\"time\":5}\n{\"time\":4}\n", "Fahrt: Zeile 2 geht in der Zeit zurück.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parseDrive(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error().msg;
      EXPECT_EQ(d->samples.size(), c.samples);
      EXPECT_EQ(d->samples.back().loco, "A.:.B");  // later samples keep earlier values
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().msg, c.error);
    }
  }
}

TEST(TscSimDrive, PositionBetweenSamples) {
  auto d = parseDrive(
      "{\"time\":0,\"lat\":50,\"lon\":7,\"speed\":0,\"heading\":1,\"tunnel\":true,\"loco\":\"A.:.B\"}\n"
      "{\"time\":10,\"lat\":51,\"lon\":8,\"speed\":100,\"heading\":2,\"tunnel\":false,\"loco\":\"\"}\n");
  ASSERT_TRUE(d);
  Sample mid = d->at(2.5, false);
  EXPECT_DOUBLE_EQ(mid.lat, 50.25);
  EXPECT_DOUBLE_EQ(mid.lon, 7.25);
  EXPECT_DOUBLE_EQ(mid.speed, 25);
  EXPECT_EQ(mid.heading, 1);  // heading, tunnel and locomotive from the earlier sample
  EXPECT_TRUE(mid.tunnel);
  EXPECT_EQ(mid.loco, "A.:.B");
  EXPECT_EQ(d->at(99, false).loco, "");            // stays at the end
  EXPECT_DOUBLE_EQ(d->at(12.5, true).lat, 50.25);  // or starts again
}

}  // namespace
}  // namespace tscsim

#endif
