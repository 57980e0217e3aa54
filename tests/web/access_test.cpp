/*
 * Checks who may reach the web server and what the log says about it, by setting the global
 * settings and calling the access functions directly, without sockets. Each fixture test starts
 * from default settings and reads the log through a capturing sink. Addresses already refused are
 * remembered for the life of the process, not per test, so the tests that count log lines use
 * addresses of their own, and the one that fills that memory runs in a child process.
 */
#include "web/access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "cli/settings.h"
#include "console/log.h"
#include "net/ipnet.h"

namespace {

// Runs with fresh global settings and captures finished log lines (without
// their "HH:MM:SS " time).
class Access : public testing::Test {
 protected:
  void SetUp() override {
    settings = Settings{};
    // The sink captures this fixture, so TearDown must replace it before the object is gone.
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string l(line);
      // "12:34:56 Text" has colons at 2 and 5 and a space at 8, so nine characters go and "Text"
      // stays. The size test comes first because shorter lines would be indexed past their end.
      // Lines without a time are kept whole.
      if (l.size() >= 9 && l[2] == ':' && l[5] == ':' && l[8] == ' ') l.erase(0, 9);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(l);
    });
  }
  void TearDown() override {
    setLogSink({});
    settings = Settings{};
  }
  // Returns a copy made under the lock, so a test can walk it while other threads still log.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Starts from default settings each time, so no row of a table inherits networks from the row
  // before. It must return void because ASSERT_TRUE leaves by a plain return; that ends only this
  // function, and the calling test goes on.
  static void setMode(bool lan, const char* nets, bool ext) {
    settings = Settings{};
    settings.lan = lan;
    settings.extern_ = ext;
    if (*nets) {
      auto parsed = net::parseNets(nets);
      ASSERT_TRUE(parsed.has_value()) << nets;
      settings.lanNets = *parsed;
    }
  }

 private:
  // Guards lines_, since the sink runs on whichever thread logs, up to 16 at once in the
  // concurrent test.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Decision {
  bool lan;
  const char* nets;  // -lan=NETZ, "" for the private networks
  bool ext;
  const char* remote;
  bool allowed;
};

TEST_F(Access, ClientAllowedDecisionTable) {
  const Decision cases[] = {
      // Default: only this PC.
      {false, "", false, "127.0.0.1:50000", true},
      {false, "", false, "127.8.9.10:50000", true},
      {false, "", false, "[::1]:50000", true},
      {false, "", false, "[::ffff:127.0.0.1]:50000", true},
      {false, "", false, "192.168.2.20:50000", false},
      {false, "", false, "[fe80::1%3]:50000", false},
      {false, "", false, "keine-ip:1", false},
      {false, "", false, "", false},
      // -lan: the private networks.
      {true, "", false, "192.168.2.20:50000", true},
      {true, "", false, "10.1.1.1:1", true},
      {true, "", false, "172.16.0.1:1", true},
      {true, "", false, "172.31.255.255:1", true},
      {true, "", false, "172.32.0.1:1", false},
      {true, "", false, "169.254.1.1:1", true},
      {true, "", false, "8.8.8.8:1", false},
      {true, "", false, "[::ffff:192.168.2.20]:1", true},
      {true, "", false, "[::ffff:8.8.8.8]:1", false},
      {true, "", false, "[fe80::1%3]:1", true},
      {true, "", false, "[fe80::1%eth0]:1", true},
      {true, "", false, "[fd00::1]:1", true},
      {true, "", false, "[2001:db8::1]:1", false},
      {true, "", false, "keine-ip:1", false},
      // -lan=NETZ: only the given networks, loopback still served.
      {true, "192.168.2.50", false, "192.168.2.50:1", true},
      {true, "192.168.2.50", false, "192.168.2.51:1", false},
      {true, "192.168.2.50", false, "127.0.0.1:1", true},
      {true, "192.168.2.50", false, "[::1]:1", true},
      {true, "192.168.2.50", false, "10.0.0.1:1", false},
      {true, "10.0.0.0/8", false, "192.168.2.20:1", false},
      {true, "10.0.0.0/8", false, "10.2.3.4:1", true},
      {true, "fd00::/8", false, "192.168.2.20:1", false},
      {true, "fd00::/8", false, "[fd12::1]:1", true},
      {true, "fd00::/8", false, "[fe80::1]:1", false},
      // -extern: everyone, whatever -lan says.
      {false, "", true, "8.8.8.8:1", true},
      {false, "", true, "[2001:db8::1]:1", true},
      {true, "10.0.0.0/8", true, "192.168.2.20:1", true},
      {false, "", true, "keine-ip", true},
  };
  for (const auto& c : cases) {
    // All rows share one EXPECT_EQ, so the trace is what tells which row failed.
    SCOPED_TRACE(testing::Message() << "lan=" << c.lan << " nets=" << c.nets << " extern=" << c.ext << " " << c.remote);
    setMode(c.lan, c.nets, c.ext);
    EXPECT_EQ(web::clientAllowed(c.remote), c.allowed);
  }
}

TEST_F(Access, RefusalAnswersWith403AndLogsOncePerAddress) {
  setMode(true, "10.0.0.0/8", false);
  int served = 0;
  web::Handler h = web::withACL([&](const web::Request&) {
    ++served;
    return web::Response{};
  });

  web::Request ok{"GET", "/state", "", "10.9.9.9:4000"};
  EXPECT_EQ(h(ok).status, 200);
  EXPECT_FALSE(web::refuse(ok).has_value());

  // One client in three spellings: another port, then the IPv4-mapped form. Each request gets its
  // 403, but the log must hold a single line for them.
  for (const char* remote : {"203.0.113.7:4000", "203.0.113.7:4001", "[::ffff:203.0.113.7]:4002"}) {
    web::Request bad{"GET", "/events", "", remote};
    web::Response r = h(bad);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Zugriff nicht freigegeben\n");
    bool plain = false;
    for (const auto& [k, v] : r.headers) plain |= k == "Content-Type" && v == "text/plain; charset=utf-8";
    EXPECT_TRUE(plain);
  }
  // The upper-case, uncompressed spelling must be logged in its short form, 2001:db8::9.
  h(web::Request{"GET", "/", "", "[2001:DB8:0:0::9]:4000"});
  // Still 1 from the allowed request: a refused one never gets to the wrapped handler.
  EXPECT_EQ(served, 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Zugriff von 203.0.113.7 abgewiesen (nicht freigegeben, siehe -lan / -extern).",
                         "Zugriff von 2001:db8::9 abgewiesen (nicht freigegeben, siehe -lan / -extern).",
                     }));
}

// 16 threads offer the same 64 addresses, 1024 calls in all, of which exactly 64 may return true.
TEST_F(Access, ConcurrentRefusalsLogEachAddressOnce) {
  constexpr int threads = 16, addrs = 64;
  std::atomic<int> ready{0}, firsts{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Holds every thread until all have started, so that the calls really overlap.
      ++ready;
      while (ready < threads) std::this_thread::yield();
      for (int i = 0; i < addrs; ++i) {
        // Thread 5 at i = 60 takes (60 + 5) % 64 = 1, so each thread still covers all 64 addresses
        // once.
        int a = (i + t) % addrs;  // each thread starts elsewhere in the list
        if (web::refusedOnce("198.51.100." + std::to_string(a))) ++firsts;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(firsts, addrs);
  std::map<std::string, int> perLine;
  for (const auto& l : lines()) ++perLine[l];
  EXPECT_EQ(perLine.size(), static_cast<size_t>(addrs));
  for (const auto& [l, n] : perLine) EXPECT_EQ(n, 1) << l;
}

// Offers more fresh addresses than the set keeps; true when the later ones
// were neither recorded nor logged and refusal still answers 403. Earlier
// tests may have recorded a few addresses already.
bool refusalsStayBounded() {
  setLogSink([](std::string_view) {});
  size_t logged = 0;
  size_t lateLogged = 0;
  for (size_t i = 0; i < web::maxRefusedAddrs + 100; ++i) {
    bool first = web::refusedOnce("2001:db8::" + std::to_string(i));
    logged += first;
    // By this index at least maxRefusedAddrs different addresses were offered, so the set is full
    // and a true result would mean it grew.
    if (i >= web::maxRefusedAddrs) lateLogged += first;
  }
  settings.lan = true;
  auto r = web::refuse(web::Request{"GET", "/", "", "8.8.4.4:1"});
  // The lower limit leaves room for addresses recorded earlier: the tests above refuse at most 2 +
  // 64 = 66, which take places from the new ones. The last refusal meets a full set and must still
  // give 403.
  return logged > web::maxRefusedAddrs - 100 && logged <= web::maxRefusedAddrs && lateLogged == 0 && r &&
         r->status == 403;
}

TEST_F(Access, RefusedAddressesAreBounded) {
  // In a child process, so the filled set does not reach the other tests.
  EXPECT_EXIT(std::exit(refusalsStayBounded() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(Access, ListenAddresses) {
  setMode(false, "", false);
  EXPECT_EQ(web::listenAddrs(8080), (std::vector<std::string>{"127.0.0.1:8080", "[::1]:8080"}));
  setMode(true, "", false);
  EXPECT_EQ(web::listenAddrs(8081), (std::vector<std::string>{":8081"}));
  setMode(false, "", true);
  EXPECT_EQ(web::listenAddrs(1), (std::vector<std::string>{":1"}));
}

TEST_F(Access, OwnIPv4AddressesSkipLoopbackLinkLocalAndIPv6) {
  const std::vector<std::vector<uint8_t>> sys = {
      {192, 168, 2, 10},
      {169, 254, 7, 7},
      {127, 0, 0, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 5},     // IPv4-mapped
      {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},      // fe80::1
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 169, 254, 1, 1},  // mapped link-local
      {192, 168, 2, 10},                                           // duplicates stay
      {1, 2, 3},                                                   // no address
  };
  EXPECT_EQ(web::ownIPv4Texts(sys), (std::vector<std::string>{"192.168.2.10", "10.0.0.5", "192.168.2.10"}));
}

struct Summary {
  bool lan;
  const char* nets;
  bool ext;
  std::vector<std::string> own;
  std::vector<std::string> want;
};

TEST_F(Access, DescribeAccessLines) {
  const std::string fw = "  (Windows-Firewall: Zugriff für private Netzwerke erlauben)";
  const Summary cases[] = {
      {false, "", false, {"192.168.2.10"}, {"Karte nur auf diesem PC erreichbar (für Tablet o. Ä. mit -lan starten)."}},
      {true,
       "",
       false,
       {"192.168.2.10", "10.0.0.5"},
       {"Karte zusätzlich freigegeben für: Geräte im Heimnetz (private Adressen)",
        "  im Heimnetz erreichbar unter http://192.168.2.10:8080/",
        "  im Heimnetz erreichbar unter http://10.0.0.5:8080/", fw}},
      {true,
       "192.168.2.0/24;10.1.2.3 fd00::/8",
       false,
       {},
       {"Karte zusätzlich freigegeben für: 192.168.2.0/24, 10.1.2.3/32, fd00::/8", fw}},
      {true,
       "10.0.0.0/8",
       true,
       {"192.168.2.10"},
       {"ACHTUNG: Karte ist für ALLE Adressen freigegeben (-extern) – auch aus dem Internet, falls der Router den "
        "Port 8080 weiterleitet.",
        "         Die Karte hat keinen Passwortschutz. Nur verwenden, wenn das wirklich gewollt ist."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lan=" << c.lan << " nets=" << c.nets << " extern=" << c.ext);
    setMode(c.lan, c.nets, c.ext);
    // Lines pile up over the whole test, so only those after this count belong to the row: the
    // first row logs one line, and the second is compared from index 1.
    size_t before = lines().size();
    web::describeAccess(8080, c.own);
    auto all = lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.want);
  }
}

TEST_F(Access, DescribeAccessWithThisPCsAddresses) {
  setMode(true, "", false);
  web::describeAccess(8080);
  auto all = lines();
  // Stops the test before front() and back() could touch an empty vector.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.front(), "Karte zusätzlich freigegeben für: Geräte im Heimnetz (private Adressen)");
  EXPECT_EQ(all.back(), "  (Windows-Firewall: Zugriff für private Netzwerke erlauben)");
  // The addresses depend on the machine, so only their number is checked: one line each plus the
  // heading and the firewall hint, four lines for two addresses.
  EXPECT_EQ(all.size(), web::localIPv4s().size() + 2);
}

}  // namespace
