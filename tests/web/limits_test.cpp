// The server's limits over real loopback sockets: stalled requests, idle
// kept-alive connections, the cap on open connections and exhausted
// descriptors.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/http_client.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/subscribers.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string stateRequest = "GET /state HTTP/1.1\r\nHost: t\r\n\r\n";

class LimitsTest : public ::testing::Test {
 protected:
  void start(web::ServerOptions opt, unsigned threads = 2) {
    router.add("/events", [this](const web::Request& r) {
      ++streamsAsked;
      return web::handleEvents(r);
    });
    router.add("/state", web::handleState);
    router.add("/fill", [](const web::Request& r) {
      web::Response res;
      res.body.assign(std::stoul(web::queryParam(r.query, "n").value_or("0")), 'x');
      return res;
    });
    router.add("/slow", [this](const web::Request&) {
      web::Response r;
      r.later = [this] {
        gate.pass();
        web::Response built;
        built.body = "slow";
        return built;
      };
      return r;
    });
    server = std::make_unique<web::Server>([this](const web::Request& r) { return router(r); }, opt);
    ASSERT_TRUE(server->listen("127.0.0.1:0").has_value());
    server->start(threads);
    port = server->port(0);
  }
  void TearDown() override {
    gate.open();  // no worker stays held when the server stops
    server.reset();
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
  // Holds the answers of "/slow" in their worker until opened.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    bool opened = false;
    void pass() {
      std::unique_lock lock(mu);
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return opened; });
    }
    bool holds(int n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 3s, [&] { return held == n; });
    }
    void open() {
      std::lock_guard lock(mu);
      opened = true;
      cv.notify_all();
    }
  } gate;
  std::atomic<int> streamsAsked{0};
  web::Router router;
  std::unique_ptr<web::Server> server;
  uint16_t port = 0;
};

const std::string slowRequest = "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n";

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
// request time counts per request, so a busy connection outlives both. The
// limits are a second, far beyond its 50 ms pauses stretched by a busy machine.
TEST_F(LimitsTest, IdleConnectionsAreClosedBusyOnesStay) {
  start({.requestTimeout = 1s, .idleTimeout = 1s});
  RawClient busy(port), idle(port);
  ASSERT_TRUE(askState(idle));
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - begin < 2500ms; ++i) {  // requests 50 ms apart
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

// An answer handed to the workers is built off the I/O threads: while one is
// held in its worker, the server's only I/O thread still accepts and answers
// "/state", and the held answer follows once it is let go.
TEST_F(LimitsTest, AnswersBuiltLaterHoldNoIoThread) {
  start({}, 1);
  RawClient slow(port);
  ASSERT_TRUE(slow.send(slowRequest));
  ASSERT_TRUE(gate.holds(1));
  for (int i = 0; i < 3; ++i) {
    RawClient prompt(port);
    EXPECT_TRUE(askState(prompt)) << "request " << i;
  }
  EXPECT_EQ(slow.received(), "");
  gate.open();
  std::string got = slow.readUntil("slow", 3s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nslow")) << got;
}

// Answers waiting for the workers are bounded: one beyond the bound is
// refused with 503 and a German message at once, not queued; once the work
// is done the room is there again.
TEST_F(LimitsTest, WorkBeyondTheBoundIsRefused) {
  start({.workers = 1, .maxQueuedWork = 1});
  RawClient held(port), beyond(port);
  ASSERT_TRUE(held.send(slowRequest));
  ASSERT_TRUE(gate.holds(1));
  ASSERT_TRUE(beyond.send(slowRequest));
  std::string refused = beyond.readUntil("versuchen\n", 3s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\nRelay ausgelastet – bitte gleich noch einmal versuchen\n")) << refused;
  gate.open();
  EXPECT_TRUE(held.readUntil("slow", 3s).ends_with("slow"));
  for (int i = 0; i < 3; ++i) {  // each after the last is done, on the kept-alive connection
    const size_t before = beyond.received().size();
    ASSERT_TRUE(beyond.send(slowRequest));
    std::string again;
    for (auto end = std::chrono::steady_clock::now() + 3s;
         !again.ends_with("slow") && !beyond.closed() && std::chrono::steady_clock::now() < end;)
      again = beyond.readFor(20ms).substr(before);
    EXPECT_TRUE(again.starts_with("HTTP/1.1 200 OK\r\n")) << "request " << i << ": " << again;
  }
}

// Makes the sockets the server accepts from now on send through a small
// buffer (they take it from the listening socket), so that a client that
// reads nothing fills it after a few kilobytes. False when the listening
// socket of `port` is not among this process's descriptors.
bool smallSendBuffers(uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t optLen = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0 || !listening)
      continue;
    int size = 4096;
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
  }
  return false;
}

// Connections with a small receive buffer that send their requests and never
// read; closed at the end of the scope.
struct DeafClients {
  std::vector<int> fds;
  ~DeafClients() {
    for (int fd : fds) ::close(fd);
  }
  bool open(uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    fds.push_back(fd);
    int size = 2048;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
};

// A stream asked for behind answers its client never reads may find the
// socket's buffers full: its header must then wait without holding a thread,
// and the connection is closed once the answer time is up. Each client asks
// for more before its stream (near the end of the room one empty answer more
// each time, smaller than the stream's header), until the stream's request
// is no longer reached; the only I/O thread must answer "/state" after each.
TEST_F(LimitsTest, StreamHeaderNotTakenHoldsNoThread) {
  start({.requestTimeout = 10s, .idleTimeout = 500ms}, 1);
  ASSERT_TRUE(smallSendBuffers(port));
  DeafClients deaf;
  int reached = 0;
  // Whether the stream's request behind an answer of `fill` bytes and
  // `empty` empty answers was reached.
  auto streamBehind = [&](size_t fill, int empty) {
    std::string bytes = "GET /fill?n=" + std::to_string(fill) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    for (int i = 0; i < empty; ++i) bytes += "GET /fill?n=0 HTTP/1.1\r\nHost: t\r\n\r\n";
    bytes += "GET /events HTTP/1.1\r\nHost: t\r\n\r\n";
    if (!deaf.open(port, bytes)) throw std::runtime_error("no connection");
    // A request with room before it is reached at once; the time to give up
    // on it is long, since a busy machine may hold the server up for a while.
    for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
      if (streamsAsked == reached + 1) {
        ++reached;
        RawClient prompt(port);
        EXPECT_TRUE(askState(prompt)) << "after a stream behind " << fill << " bytes and " << empty << " answers";
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  size_t room = 0;
  while (room < (16u << 20) && streamBehind(room, 0)) room += 1024;
  const size_t fill = room > 2048 ? room - 2048 : 0;
  for (int empty = 1; empty < 1000 && streamBehind(fill, empty);) ++empty;
  ASSERT_GT(reached, 1);
  // Streams whose header went out stay (they lose frames, never the
  // connection); those whose header found no room are closed.
  size_t left = static_cast<size_t>(reached);
  for (auto end = std::chrono::steady_clock::now() + 3s;
       left == static_cast<size_t>(reached) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    left = web::subscriberCount();
  }
  EXPECT_LT(left, static_cast<size_t>(reached)) << "no stream's header was held up";
  EXPECT_GT(left, 0u);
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
