// The road of one position on loopback: tsc-sim writes a polling message, the
// relay (the built program, a process of its own) reads it, updates the state
// and broadcasts it, and many open "/events" clients receive the frame.
//
//   link_latency [clients=100] [interval=50] [seconds=60] [relay-binary]
//   link_latency compare [interval=50] [seconds=30]
//
// "compare" runs 1 client and then 100 clients in the same invocation and
// prints the delays side by side: the difference is the fan-out to the
// streams, the rest is the link (socket, framing, reading, state, broadcast).
//
// Measures the delay from the moment tsc-sim (in this process) starts writing
// a polling message to the moment each client has the frame carrying its
// latitude (p50, p99, max over all clients and messages), the relay's CPU time
// over the measuring window as a share of one core, and the relay's resident
// memory every 10 s (flat over a long run = no growth per message).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "sim.h"

extern char** environ;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using bench::Clock;
using bench::nowNs;

namespace {

int freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The latitude text of a polling message or a state frame ("lat":X or
// "Latitude","current":X).
std::string latOf(const std::string& s, const std::string& key, size_t from, size_t* end = nullptr) {
  size_t at = s.find(key, from);
  if (at == std::string::npos) return {};
  size_t b = at + key.size();
  size_t e = s.find_first_of(",}", b);
  if (e == std::string::npos) return {};
  if (end) *end = e;
  return s.substr(b, e - b);
}

struct Stream {
  explicit Stream(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  std::array<char, 16384> buf;
  std::string pending;
  std::string lastLat;
};

struct Figures {
  double p50 = 0, p99 = 0, max = 0, cpuPercent = 0;
};

Figures run(int clients, int interval, int seconds, const std::string& relay) {
  Figures out;

  // A straight, steady drive: every polling message carries a new latitude.
  std::mutex sentMu;
  std::map<std::string, int64_t> sent;  // latitude text -> write time
  tscsim::Options o;
  o.port = 0;
  o.quiet = true;
  o.regular = true;
  o.drive.samples = {{0, 50.0, 7.0, 100, 0, false, 0, "DB.:.BR 101"},
                     {100000, 51.0, 7.0, 100, 0, false, 0, "DB.:.BR 101"}};
  o.onPoll = [&](const std::string& m) {
    std::string lat = latOf(m, "\"Latitude\",\"current\":", 0);
    std::lock_guard lock(sentMu);
    sent.emplace(lat, nowNs());
  };
  tscsim::Server sim(o);
  auto tscPort = sim.start();
  if (!tscPort) {
    std::fprintf(stderr, "%s\n", tscPort.error().msg.c_str());
    std::exit(1);
  }

  int httpPort = freePort();
  std::vector<std::string> args = {relay, "-no-open", "-http-port=" + std::to_string(httpPort),
                                   "-port=" + std::to_string(*tscPort), "-interval=" + std::to_string(interval)};
  std::vector<char*> argvRelay;
  for (auto& a : args) argvRelay.push_back(a.data());
  argvRelay.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, relay.c_str(), &fa, nullptr, argvRelay.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", relay.c_str());
    std::exit(1);
  }

  // Open the streams once the relay listens.
  asio::io_context io;
  std::vector<std::unique_ptr<Stream>> streams;
  for (int tries = 0; streams.empty() && tries < 200; ++tries) {
    auto s = std::make_unique<Stream>(io);
    boost::system::error_code ec;
    s->sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(httpPort)), ec);
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    streams.push_back(std::move(s));
  }
  while (static_cast<int>(streams.size()) < clients) {
    auto s = std::make_unique<Stream>(io);
    s->sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(httpPort)));
    streams.push_back(std::move(s));
  }
  std::string get = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  for (auto& s : streams) asio::write(s->sock, asio::buffer(get));

  std::mutex latMu;
  std::vector<double> lat;  // ms
  std::atomic<bool> measuring{false};
  size_t unmatched = 0;
  std::function<void(Stream*)> readNext = [&](Stream* s) {
    s->sock.async_read_some(asio::buffer(s->buf), [&, s](boost::system::error_code ec, size_t n) {
      if (ec) return;
      int64_t at = nowNs();
      s->pending.append(s->buf.data(), n);
      size_t pos = 0, end = 0;
      for (;;) {
        std::string v = latOf(s->pending, "\"lat\":", pos, &end);
        if (v.empty()) break;
        pos = end;
        if (v == s->lastLat || v == "null") continue;
        s->lastLat = v;
        int64_t t0 = -1;
        {
          std::lock_guard lock(sentMu);
          auto it = sent.find(v);
          if (it != sent.end()) t0 = it->second;
        }
        if (!measuring) continue;
        std::lock_guard lock(latMu);
        if (t0 < 0)
          ++unmatched;
        else
          lat.push_back(static_cast<double>(at - t0) / 1e6);
      }
      s->pending.erase(0, pos);
      readNext(s);
    });
  };
  for (auto& s : streams) readNext(s.get());
  std::thread ioThread([&] { io.run(); });

  std::this_thread::sleep_for(std::chrono::seconds(3));  // connect, find the locomotive, start polling
  measuring = true;
  double cpu0 = cpuSeconds(pid);
  auto t0 = Clock::now();
  std::printf("clients %d, interval %d ms, %d s; relay RSS every 10 s (KiB):", clients, interval, seconds);
  long rssFirst = rssKiB(pid), rssMax = rssFirst;
  std::printf(" %ld", rssFirst);
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (s % 10 == 0) {
      long r = rssKiB(pid);
      rssMax = std::max(rssMax, r);
      std::printf(" %ld", r);
      std::fflush(stdout);
    }
  }
  std::printf("\n");
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds(pid) - cpu0;
  long rssLast = rssKiB(pid);
  measuring = false;

  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  io.stop();
  ioThread.join();
  sim.stop();

  std::lock_guard lock(latMu);
  std::printf("polling messages %lld, frames measured %zu (unmatched %zu)\n", static_cast<long long>(sim.polls()),
              lat.size(), unmatched);
  std::printf("delay tsc-sim write -> /events client: p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
              bench::percentile(lat, 50), bench::percentile(lat, 99), bench::percentile(lat, 100));
  std::printf("relay CPU %.2f %% of one core; RSS first %ld KiB, last %ld KiB, max %ld KiB\n", 100 * cpu / wall,
              rssFirst, rssLast, rssMax);
  out.p50 = bench::percentile(lat, 50);
  out.p99 = bench::percentile(lat, 99);
  out.max = bench::percentile(lat, 100);
  out.cpuPercent = 100 * cpu / wall;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay = std::string(RELAY_BINARY_DIR) + "/Orvek_TSC_Trassenblick";
  if (argc > 1 && std::string(argv[1]) == "compare") {
    int interval = argc > 2 ? std::atoi(argv[2]) : 50;
    int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
    Figures one = run(1, interval, seconds, relay);
    Figures many = run(100, interval, seconds, relay);
    std::printf("\n%-12s %10s %10s %10s %10s\n", "", "p50 ms", "p99 ms", "max ms", "CPU %");
    std::printf("%-12s %10.3f %10.3f %10.3f %10.2f\n", "1 client", one.p50, one.p99, one.max, one.cpuPercent);
    std::printf("%-12s %10.3f %10.3f %10.3f %10.2f\n", "100 clients", many.p50, many.p99, many.max, many.cpuPercent);
    std::printf("%-12s %10.2f %10.2f %10.2f %10.2f\n", "ratio", many.p50 / one.p50, many.p99 / one.p99,
                many.max / one.max, many.cpuPercent / one.cpuPercent);
    return 0;
  }
  int clients = argc > 1 ? std::atoi(argv[1]) : 100;
  int interval = argc > 2 ? std::atoi(argv[2]) : 50;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  if (argc > 4) relay = argv[4];
  run(clients, interval, seconds, relay);
  return 0;
}
