// The connection loop when the process has no descriptor left (the relay
// under a low limit with many open connections): every attempt fails with the
// system's text and the loop goes on; once descriptors are free again it
// connects and the values flow. A test program of its own, since it lowers the
// process's descriptor limit and fills it. The stand-in runs as a process of
// its own, so that only the link's descriptors are at stake here.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/settings.h"
#include "console/clock.h"
#include "link/session.h"
#include "link_test_util.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using linktest::waitFor;
using testing_support::Process;

// Takes every free descriptor while it is filled; gives them back on release.
class Descriptors {
 public:
  ~Descriptors() { release(); }
  void fill() {
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ASSERT_EQ(errno, EMFILE);
        return;
      }
      fds_.push_back(fd);
    }
  }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

State snapshot() {
  std::lock_guard lock(stateMu);
  return state;
}

std::unique_ptr<Process> startSim(uint16_t port) {
  auto sim = std::make_unique<Process>(testing_support::builtProgram("tools/tsc-sim/tsc-sim"),
                                       std::vector<std::string>{"--port=" + std::to_string(port), "--regular"});
  EXPECT_NE(sim->waitFor("tsc-sim hört auf", 10s).find("tsc-sim hört auf"), std::string::npos);
  return sim;
}

TEST(DescriptorLimit, ConnectionLoopOutlivesAFullDescriptorTable) {
  // A small table fills quickly; the loop needs a handful.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  const std::string full = "TCP-Fehler: " + std::error_code(EMFILE, std::system_category()).message();

  struct Case {
    const char* name;
    bool connectedFirst;  // else the table is full before the first attempt
  } cases[] = {{"full before the first attempt", false}, {"full when the connection ends", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    linktest::resetState();
    linktest::LogCapture log;
    const uint16_t port = testing_support::freePort();
    auto sim = startSim(port);
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.interval = 50;
    simlink::Timing t = simlink::Timing{}.scaled(10);
    t.reconnectPause = 1000;
    std::atomic<bool> stop{false};
    std::thread loop;
    Descriptors spare;
    if (c.connectedFirst) {
      loop = std::thread([&] { simlink::runConnections(t, stop); });
      ASSERT_TRUE(waitFor([&] { return snapshot().Lat.has_value(); }, 5s));
      sim->kill();  // the stand-in goes away: the session ends
      // Fill in the pause after it, once the connection's socket is closed.
      ASSERT_TRUE(waitFor([&] { return snapshot().Tsc == "disconnected"; }, 5s));
      spare.fill();
    } else {
      spare.fill();
      loop = std::thread([&] { simlink::runConnections(t, stop); });
    }
    bool failed = waitFor([&] { return log.count(full) >= 3; }, 10s);
    EXPECT_TRUE(failed) << ::testing::PrintToString(log.lines());
    EXPECT_NE(snapshot().Tsc, "connected");

    spare.release();
    if (c.connectedFirst) sim = startSim(port);
    int64_t freed = nowMs();
    EXPECT_TRUE(waitFor([&] { return snapshot().Tsc == "connected" && snapshot().LastData > freed; }, 5s));
    stop = true;
    sim.reset();
    loop.join();
    settings = Settings{};
  }
}

}  // namespace
