// The server's limits over real loopback sockets: stalled requests, idle
// kept-alive connections, the cap on open connections and exhausted
// descriptors.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "web/routes.h"
#include "web/server.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string stateRequest = "GET /state HTTP/1.1\r\nHost: t\r\n\r\n";

class LimitsTest : public ::testing::Test {
 protected:
  void start(web::ServerOptions opt) {
    router.add("/events", web::handleEvents);
    router.add("/state", web::handleState);
    server = std::make_unique<web::Server>([this](const web::Request& r) { return router(r); }, opt);
    ASSERT_TRUE(server->listen("127.0.0.1:0").has_value());
    server->start(2);
    port = server->port(0);
  }
  // Sends a request and reads its whole answer, leaving the connection open.
  static bool askState(RawClient& c) {
    size_t before = c.received().size();
    if (!c.send(stateRequest)) return false;
    for (auto deadline = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < deadline;) {
      std::string got = c.readFor(20ms).substr(before);
      if (got.find("\r\n\r\n") != std::string::npos && got.ends_with("}")) return true;
      if (c.closed()) return false;
    }
    return false;
  }
  web::Router router;
  std::unique_ptr<web::Server> server;
  uint16_t port = 0;
};

// A connection that sends nothing, or its request header a byte at a time,
// is closed once the request time is up; one that is answered in time stays.
TEST_F(LimitsTest, StalledRequestsAreClosed) {
  start({.requestTimeout = 300ms, .idleTimeout = 10s});
  RawClient silent(port), trickle(port);
  const std::string header = "GET /state HTTP/1.1\r\nHost: t\r\nX-Slow: ";
  auto begin = std::chrono::steady_clock::now();
  bool cut = false;
  for (size_t i = 0; std::chrono::steady_clock::now() - begin < 5s; ++i) {
    if (!trickle.send(std::string(1, i < header.size() ? header[i] : 'x')) || trickle.closedWithin(50ms)) {
      cut = true;
      break;
    }
  }
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(cut) << "a request trickling in for 5 s was held";
  EXPECT_GE(took, 250ms);
  EXPECT_TRUE(silent.closedWithin(3s)) << "a silent connection was held";
  EXPECT_EQ(trickle.received(), "");  // closed without an answer
  RawClient prompt(port);
  EXPECT_TRUE(askState(prompt));
}

// Between requests a kept-alive connection may be idle only so long; the
// request time counts per request, so a busy connection outlives both.
TEST_F(LimitsTest, IdleConnectionsAreClosedBusyOnesStay) {
  start({.requestTimeout = 400ms, .idleTimeout = 400ms});
  RawClient busy(port), idle(port);
  ASSERT_TRUE(askState(idle));
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - begin < 1200ms; ++i) {  // requests 50 ms apart
    ASSERT_TRUE(askState(busy)) << "request " << i;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(idle.closedWithin(3s)) << "an idle connection was held";
}

// Beyond the cap a new connection is closed at once, unanswered; when one
// ends, the next is served. Event streams count. The time limits are far
// out, so a connection that was let in would answer the request it sends and
// stay open: being closed unanswered can only be the cap.
TEST_F(LimitsTest, OpenConnectionsAreCapped) {
  start({.pingPeriod = 100ms, .requestTimeout = 30s, .idleTimeout = 30s, .maxConnections = 3});
  auto a = std::make_unique<EventClient>("127.0.0.1", port);
  EventClient b("127.0.0.1", port), c("127.0.0.1", port);
  b.readUntil(": ping\n\n", 2s);  // the three are admitted
  auto refused = [&](const char* what) {
    RawClient beyond(port);
    beyond.send(stateRequest);  // may fail once the server has closed it
    EXPECT_TRUE(beyond.closedWithin(2s)) << what;
    EXPECT_EQ(beyond.received(), "") << what;
  };
  refused("a fourth connection was served");
  std::this_thread::sleep_for(300ms);
  refused("a fourth connection was served while the streams ran");

  a.reset();
  bool served = false;
  for (int i = 0; i < 40 && !served; ++i) {
    RawClient next(port);
    served = askState(next);
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served) << "no slot came free";
}

// Event streams have no time limit: they outlive the request and idle times
// and keep getting pings.
TEST_F(LimitsTest, EventStreamsOutliveTheTimeLimits) {
  start({.pingPeriod = 100ms, .requestTimeout = 300ms, .idleTimeout = 300ms});
  EventClient stream("127.0.0.1", port);
  std::this_thread::sleep_for(1s);
  stream.take();
  EXPECT_GE(countOf(stream.readUntil(": ping\n\n: ping\n\n", 2s), ": ping"), 2u);
}

// CPU time (user and system) of a process so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stol(f);
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// The status of "/state" once the server answers, trying for up to 5 s.
int stateSoon(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    try {
      return httpGet(port, "/state").status;
    } catch (const std::exception&) {  // no answer yet
      std::this_thread::sleep_for(50ms);
    }
  }
  return 0;
}

// With its descriptors used up by idle connections, the server neither ends
// nor spins: the accept loop waits, and once the connections are gone the
// server answers again.
TEST(DescriptorExhaustion, ServerWaitsAndServesAgain) {
  Process server(LIMITED_SERVER, {"48"});
  std::string out = server.waitFor("\n", 10s);
  ASSERT_TRUE(out.starts_with("port ")) << out;
  const auto port = static_cast<uint16_t>(std::stoi(out.substr(5)));
  ASSERT_EQ(httpGet(port, "/state").status, 200);

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 120; ++i) idle.push_back(std::make_unique<RawClient>(port));
  std::this_thread::sleep_for(300ms);
  auto before = cpuTime(server.pid());
  std::this_thread::sleep_for(1s);
  auto used = cpuTime(server.pid()) - before;
  EXPECT_LT(used, 300ms) << "the server spun while out of descriptors";
  EXPECT_EQ(server.wait(0ms), -1) << "the server ended: " << server.output();

  idle.clear();
  EXPECT_EQ(stateSoon(port), 200);
  EXPECT_EQ(server.wait(0ms), -1) << "the server ended: " << server.output();
  EXPECT_NE(server.waitFor("HTTP: Verbindung nicht angenommen: ", 2s).find("HTTP: Verbindung nicht angenommen: "),
            std::string::npos)
      << server.output();
}

// The same for the whole relay, whose link to a simulator that is not there
// tries again every few seconds while the descriptors are used up: the
// process lives on and serves again.
TEST(DescriptorExhaustion, RelayLivesOnAndServesAgain) {
  const uint16_t web = freePort(), tsc = freePort();  // nothing listens on tsc
  Process relay("/bin/sh", {"-c", "ulimit -n 64 && exec \"$0\" \"$@\"", builtProgram("Orvek_TSC_Trassenblick"),
                            "-no-open", "-http-port=" + std::to_string(web), "-port=" + std::to_string(tsc)});
  ASSERT_NE(relay.waitFor("Karte: ", 10s).find("Karte: "), std::string::npos) << relay.output();
  ASSERT_EQ(httpGet(web, "/state").status, 200);

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 120; ++i) idle.push_back(std::make_unique<RawClient>(web));
  const auto before = cpuTime(relay.pid());
  std::this_thread::sleep_for(4s);  // longer than the link's pause between attempts
  EXPECT_LT(cpuTime(relay.pid()) - before, 1200ms) << "the relay spun while out of descriptors";
  EXPECT_EQ(relay.wait(0ms), -1) << "the relay ended: " << relay.output();

  idle.clear();
  EXPECT_EQ(stateSoon(web), 200);
  EXPECT_EQ(relay.wait(0ms), -1) << "the relay ended: " << relay.output();
}

}  // namespace
