// State stream fan-out on loopback.
//
// A server process (the relay's HTTP server and broadcast, nothing else)
// broadcasts the state at a fixed rate; a client process holds many open
// "/events" streams, one of which never reads, and measures the delay from
// each broadcast to its arrival. Both use the system-wide monotonic clock.
//
//   events_fanout [clients=500] [rate=20] [seconds=30] [relay-binary]
//
// With a relay binary given it also measures the time from process start to
// the first listening socket (median of 10 starts).
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "state/state.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/subscribers.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using bench::Clock;
using bench::nowNs;

namespace {

// Crosses the report pipe as raw bytes. Both ends are the same program after a fork, so the layout
// matches; keep it to plain numbers, since a pointer or string would mean nothing in the parent.
struct ServerReport {
  double bcastP50us, bcastP99us, bcastMaxUs, cpuS, userS, wallS;
  long maxRssKb;
};

// Child: serve and broadcast; report through `out`.
[[noreturn]] void serverProcess(int portOut, int goIn, int reportOut, int rate, int seconds) {
  web::Router router;
  router.add("/events", web::handleEvents);
  router.add("/state", web::handleState);
  web::Server server([&](const web::Request& r) { return router(r); });
  if (!server.listen("127.0.0.1:0")) _exit(2);
  const char* threads = std::getenv("SERVER_THREADS");
  // Without SERVER_THREADS the count stays within 2 to 4: an unknown core count (0) gives 2, 16
  // cores give 4.
  server.start(threads ? static_cast<unsigned>(std::atoi(threads))
                       : std::clamp(std::thread::hardware_concurrency(), 2u, 4u));  // as the relay does
  uint16_t port = server.port(0);
  // Sent only after listen() has succeeded, so the parent can connect as soon as it has the
  // number.
  if (write(portOut, &port, sizeof port) != sizeof port) _exit(2);
  char go;
  // Blocks until the parent has opened its streams; the CPU and wall time of that setup stay out
  // of the figures.
  if (read(goIn, &go, 1) != 1) _exit(2);

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto start = Clock::now();
  std::vector<double> bcast;
  int total = rate * seconds;
  for (int i = 1; i <= total; ++i) {
    // Each deadline counts from `start`, not from the previous round, so a late round does not
    // delay the later ones. At rate 20, round 3 is due at 150000 us.
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
    {
      std::lock_guard lock(stateMu);
      // Speed carries the sequence number, from 1, and Loco the send time; readLoop takes both out
      // of the frame. The stamp precedes broadcast(), so the delay includes that call.
      state.Speed = i;
      state.Loco = "t=" + std::to_string(nowNs());
    }
    auto t0 = Clock::now();
    web::broadcast();
    bcast.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // Work the server threads still do for the last frames gets into `after`; `wall` is already
  // fixed and does not grow by this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  ServerReport r{bench::percentile(bcast, 50),
                 bench::percentile(bcast, 99),
                 bench::percentile(bcast, 100),
                 sec(after.ru_utime) + sec(after.ru_stime) - sec(before.ru_utime) - sec(before.ru_stime),
                 sec(after.ru_utime) - sec(before.ru_utime),
                 wall,
                 after.ru_maxrss};
  if (write(reportOut, &r, sizeof r) != sizeof r) _exit(2);
  _exit(0);
}

// One open stream. `buf` keeps the bytes after the last complete frame. The pending read holds a
// reference to the object, so it must stay at its address; main keeps it in a unique_ptr.
struct Client {
  tcp::socket sock;
  std::string buf;
  std::array<char, 16384> in;
  int lastSeq = 0, frames = 0;
  bool inOrder = true;
  explicit Client(asio::io_context& ioc) : sock(ioc) {}
};

// Starts one read and returns; the handler starts the next, so a client has one read pending at a
// time. An error or a closed connection ends the chain.
void readLoop(Client& c, std::vector<double>& delays) {
  c.sock.async_read_some(asio::buffer(c.in), [&c, &delays](boost::system::error_code ec, size_t n) {
    if (ec) return;
    // Taken before parsing, so frames that came in one read share the same arrival time.
    int64_t arrived = nowNs();
    c.buf.append(c.in.data(), n);
    // A read may end inside a frame or hold several. The HTTP header ends in "\r\n\r\n", which
    // contains no "\n\n", so it stays in front of the first frame, where the searches pass over
    // it.
    for (size_t pos; (pos = c.buf.find("\n\n")) != std::string::npos;) {
      std::string frame = c.buf.substr(0, pos);
      c.buf.erase(0, pos + 2);
      size_t t = frame.find("\"loco\":\"t=");
      size_t s = frame.find("\"speed\":");
      if (t == std::string::npos || s == std::string::npos) continue;
      int seq = std::atoi(frame.c_str() + s + 8);
      // A gap or a repeat clears the flag for good. Frames missing at the very end leave no gap
      // here; the frame count in main shows those.
      if (seq != c.lastSeq + 1) c.inOrder = false;
      c.lastSeq = seq;
      ++c.frames;
      delays.push_back(static_cast<double>(arrived - std::stoll(frame.substr(t + 10))) / 1000.0);
    }
    readLoop(c, delays);
  });
}

// Starts the relay ten times and tries to connect every 200 us until it accepts; that pause limits
// the resolution.
double startupMs(const std::string& relay) {
  std::vector<double> times;
  for (int run = 0; run < 10; ++run) {
    // Successive runs get neighbouring ports between 30000 and 49999: process id 1234 gives 38638
    // to 38647.
    uint16_t port = static_cast<uint16_t>(30000 + (getpid() * 7 + run) % 20000);
    std::string portArg = "-http-port=" + std::to_string(port);
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0), dup2(devnull, 1), dup2(devnull, 2);
      execl(relay.c_str(), relay.c_str(), "-no-open", portArg.c_str(), "-port=1", static_cast<char*>(nullptr));
      _exit(127);
    }
    asio::io_context ioc;
    for (;;) {
      tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) break;
      // A relay that never listens ends up in the list as about 10000 ms.
      if (Clock::now() - t0 > std::chrono::seconds(10)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // With 10 values the nearest rank is 0.5 * 9 + 0.5 = 5, the sixth smallest.
  return bench::percentile(times, 50);
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 500;
  int rate = argc > 2 ? std::atoi(argv[2]) : 20;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
  std::string relay = argc > 4 ? argv[4] : "";

  int portPipe[2], goPipe[2], reportPipe[2];
  if (pipe(portPipe) || pipe(goPipe) || pipe(reportPipe)) return 1;
  // Forks before any thread exists, because the child gets only the calling thread. serverProcess
  // never returns, so the rest is the parent alone.
  pid_t child = fork();
  if (child == 0) serverProcess(portPipe[1], goPipe[0], reportPipe[1], rate, seconds);
  uint16_t port;
  if (read(portPipe[0], &port, sizeof port) != sizeof port) return 1;

  // The clients are spread over several threads so that reading them does
  // not itself become the delay being measured.
  const int readers = 4;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  for (int i = 0; i < readers; ++i) iocs.push_back(std::make_unique<asio::io_context>());
  std::vector<std::unique_ptr<Client>> cs;
  // Sized once and not resized later: readLoop keeps references to the elements.
  std::vector<std::vector<double>> delays(clients);
  auto ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  const std::string req = "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < clients; ++i) {
    cs.push_back(std::make_unique<Client>(*iocs[i % readers]));
    cs.back()->sock.connect(ep);
    asio::write(cs.back()->sock, asio::buffer(req));
    delays[i].reserve(static_cast<size_t>(rate * seconds) + 8);
  }
  // One client that never reads.
  tcp::socket stalled(*iocs[0]);
  stalled.connect(ep);
  asio::write(stalled, asio::buffer(req));
  // The reads are pending before the threads start, as an io_context without work returns from its
  // run at once.
  for (int i = 0; i < clients; ++i) readLoop(*cs[i], delays[i]);
  std::vector<std::thread> io;
  // One thread per context, so the handlers of a client never overlap and need no lock. The 5 s
  // extra cover the pauses around the broadcasts.
  for (auto& c : iocs) io.emplace_back([&c, seconds] { c->run_for(std::chrono::seconds(seconds + 5)); });
  // Time for the server to take up the requests. A stream that misses frame 1 starts with 2 and
  // counts as neither complete nor in order.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (write(goPipe[1], "g", 1) != 1) return 1;
  ServerReport r{};
  if (read(reportPipe[0], &r, sizeof r) != sizeof r) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto& c : iocs) c->stop();
  // Only after the join may main read the delays and counters the threads wrote.
  for (auto& t : io) t.join();
  waitpid(child, nullptr, 0);

  std::vector<double> all;
  int complete = 0, ordered = 0;
  for (int i = 0; i < clients; ++i) {
    all.insert(all.end(), delays[i].begin(), delays[i].end());
    if (cs[i]->frames == rate * seconds) ++complete;
    if (cs[i]->inOrder) ++ordered;
  }
  std::printf("clients %d (+1 stalled), %d broadcasts/s for %d s\n", clients, rate, seconds);
  std::printf("clients with every frame: %d of %d, in order: %d\n", complete, clients, ordered);
  std::printf("delay broadcast->arrival: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu frames)\n",
              bench::percentile(all, 50) / 1000, bench::percentile(all, 99) / 1000, bench::percentile(all, 100) / 1000,
              all.size());
  std::printf("broadcast call: p50 %.1f us, p99 %.1f us, max %.1f us\n", r.bcastP50us, r.bcastP99us, r.bcastMaxUs);
  // The CPU time sums all server threads, so the share can exceed 100 %.
  std::printf("server CPU: %.2f s (user %.2f s) over %.1f s = %.1f %% of one core; peak RSS %ld KiB\n", r.cpuS, r.userS,
              r.wallS, 100.0 * r.cpuS / r.wallS, r.maxRssKb);
  // Runs after the server process has been reaped, so the two measurements do not compete for the
  // CPU.
  if (!relay.empty()) std::printf("relay start to first listening socket: median %.1f ms\n", startupMs(relay));
  return 0;
}
