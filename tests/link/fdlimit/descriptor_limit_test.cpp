// The connection loop when the process has no descriptor left (the relay
// under a low limit with many open connections): every attempt fails with the
// system's text and the loop goes on; once descriptors are free again it
// connects and the values flow. A test program of its own, since it lowers the
// process's descriptor limit and fills it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "console/clock.h"
#include "sim_rig.h"

namespace {

using namespace std::chrono_literals;
using linktest::Rig;
using linktest::waitFor;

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

size_t failures(const Rig& rig, const std::string& line) { return rig.log.count(line); }

TEST(DescriptorLimit, ConnectionLoopOutlivesAFullDescriptorTable) {
  // A small table fills quickly; the stand-in and the loop need a handful.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  const std::string full = "TCP-Fehler: " + std::error_code(EMFILE, std::system_category()).message();

  struct Case {
    const char* name;
    bool connectedFirst;  // else the table is full before the first attempt
  } cases[] = {{"full before the first attempt", false}, {"full after the connection dropped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(linktest::regular());
    rig.t.reconnectPause = 1000;
    Descriptors spare;
    if (c.connectedFirst) {
      rig.run();
      ASSERT_TRUE(waitFor([&] { return Rig::snapshot().Lat.has_value(); }, 5s));
      rig.sim.dropClient();
      ASSERT_TRUE(waitFor([&] { return Rig::snapshot().Tsc == "disconnected"; }, 5s));
      // Fill within the pause, once the stand-in has closed its end too (else
      // its descriptor, freed later, would serve the next attempt).
      std::this_thread::sleep_for(300ms);
      spare.fill();
    } else {
      spare.fill();
      rig.run();
    }
    ASSERT_TRUE(waitFor([&] { return failures(rig, full) >= 3; }, 10s)) << ::testing::PrintToString(rig.log.lines());
    EXPECT_EQ(rig.sim.accepted(), c.connectedFirst ? 1 : 0);
    EXPECT_NE(Rig::snapshot().Tsc, "connected");

    spare.release();
    int64_t freed = nowMs();
    ASSERT_TRUE(waitFor([&] { return Rig::snapshot().Tsc == "connected" && Rig::snapshot().LastData > freed; }, 5s));
    EXPECT_EQ(rig.sim.accepted(), c.connectedFirst ? 2 : 1);
  }
}

} // namespace
