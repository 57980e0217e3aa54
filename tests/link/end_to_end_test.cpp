// End to end: the built tsc-sim replays a drive, the built relay follows it,
// and "/state" and "/events" show the train.
#ifdef RELAY_HAVE_TSCSIM

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "support/http_client.h"
#include "support/process.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A drive that stands still, so every value is known exactly.
std::string writeDrive() {
  std::string path = ::testing::TempDir() + "orvek_drive_" + std::to_string(::getpid()) + ".jsonl";
  std::ofstream f(path);
  f << "# a train waiting in a tunnel\n"
       R"({"time":0,"lat":48.1,"lon":11.5,"speed":72,"heading":1.5,"tunnel":true,"gradient":3.5,"locomotive":"DB.:.BR 101.:.IC München"})"
       "\n"
       R"({"time":3600})"
       "\n";
  return path;
}

TEST(EndToEnd, ReplayedDriveReachesStateAndEvents) {
  struct Case {
    const char* mode;
    const char* gradient;  // pull mode never asks for it
  } cases[] = {{"push", "3.5"}, {"pull", "null"}};
  std::string drive = writeDrive();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    uint16_t tscPort = freePort();
    Process sim(builtProgram("tools/tsc-sim/tsc-sim"),
                {"--port=" + std::to_string(tscPort), "--drive=" + drive, "--no-loop", "--seed=7"});
    ASSERT_NE(sim.waitFor("tsc-sim hört auf", 10s).find("tsc-sim hört auf"), std::string::npos);
    uint16_t httpPort = freePort();
    Process relay(builtProgram("Orvek_TSC_Trassenblick"),
                  {"-no-open", "-http-port=" + std::to_string(httpPort), "-port=" + std::to_string(tscPort),
                   std::string("-mode=") + c.mode, "-interval=100"});
    relay.waitFor("Verbunden.", 10s);

    EventClient events("127.0.0.1", httpPort);
    // Generous limits: on a busy machine (sanitizers, load) a pull cycle takes a while.
    std::string got = events.readUntil("\"lat\":48.1", 30s);
    ASSERT_NE(got.find("\"lat\":48.1"), std::string::npos) << got;

    // The values that come in after the latitude (a pull cycle asks it first).
    std::string want = std::string(R"("tsc":"connected","mode":")") + c.mode +
                       R"(","loco":"DB.:.BR 101.:.IC München","lat":48.1,"lon":11.5,"heading":1.5,"gradient":)" +
                       c.gradient + R"(,"tunnel":true,"speed":72,"gameTime":"08:)";
    got = events.readUntil(want, 30s);
    EXPECT_NE(got.find(want), std::string::npos) << got;

    HttpAnswer st = httpGet(httpPort, "/state");
    EXPECT_EQ(st.status, 200);
    std::regex shape(std::string(R"(\{"relay":"ok",)") +
                     std::regex_replace(want, std::regex(R"([.{}\[\]()])"), R"(\$&)") +
                     R"(\d\d:\d\d","lastData":\d{13}\})");
    EXPECT_TRUE(std::regex_match(st.body, shape)) << st.body;

    // Every polling message is one frame: frames keep coming while the train waits.
    events.take();
    std::string more;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         countOf(more, "data: ") < 3 && std::chrono::steady_clock::now() < until;)
      more = events.readFor(100ms);
    EXPECT_GE(countOf(more, "data: "), 3u) << more;
  }
  std::remove(drive.c_str());
}

}  // namespace

#endif
