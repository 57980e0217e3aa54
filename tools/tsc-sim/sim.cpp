/*
 * Plays a drive to one TCP client at a time, answering text commands and pushing JSON polling
 * messages. The serving thread accepts a connection and reads its commands in serve(), while a
 * second thread ticks every few milliseconds for polling, locomotive changes and faults. Both send
 * through one write helper that adds the framing. Faults and the locomotive override sit behind
 * the server's mu_, the state of a connection behind the client's mu; where both are held, the
 * client's is taken first.
 */
#include "sim.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "console/clock.h"
#include "console/format.h"
#include "console/log.h"

namespace tscsim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The locomotive's own controllers, as GetControllerList() names them; the
// position in the list is the controller id. The speedometer takes slot 6.
const std::vector<std::string> kLocoControllers = {
    "Regulator", "Reverser", "TrainBrakeControl",  "EngineBrakeControl", "Horn", "Headlights",
    "",  // speedometer, named by the options
    "Sander",    "AWSReset", "DoorsOpenCloseRight"};
constexpr int kSpeedoId = 6;

// Text to ISO 8859-1 bytes; characters above U+00FF become "?".
std::string latin1(std::string_view s) {
  // A two-byte sequence carries 5 + 6 bits: "ö" is C3 B6, giving 0x03 << 6 | 0x36 = 0xF6. Longer
  // sequences lie above U+00FF, so their continuation bytes are skipped and the whole character
  // becomes a single "?".
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += s[i];
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      out += cp <= 0xFF ? static_cast<char>(cp) : '?';
      ++i;
    } else {
      out += '?';
      while (i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

std::string fromLatin1(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80)
      out += ch;
    else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string number(double v, bool comma) {
  std::string s = shortestDouble(std::round(v * 1e7) / 1e7);
  if (comma) std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

}  // namespace

struct Server::Impl {
  asio::io_context io;  // sockets only; all operations here are blocking
  std::unique_ptr<tcp::acceptor> acceptor;
  // Where the acceptor listens, kept at the start: stop() connects there to
  // wake the accept, while the serving task may be closing the acceptor.
  tcp::endpoint listening;
  Clock::time_point epoch = Clock::now();  // drive time 0
};

struct Server::Client {
  explicit Client(asio::io_context& io, uint32_t seed) : sock(io), rng(seed) {}

  tcp::socket sock;
  std::mutex writeMu;  // one message's pieces stay together
  std::mutex mu;       // the fields below
  bool lengthHeader = true;
  bool extended = false;
  int64_t pollMs = 0;  // 0 = not polling
  Clock::time_point nextPoll, acceptedAt, nextStray, nextUnclosed;
  std::string loco;  // as last announced
  std::mt19937 rng;
  std::atomic<bool> done{false};

  int pick(int lo, int hi) {  // with mu held
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  }
  // Sets the flag before the shutdown, so that a thread woken from a blocking read or write finds
  // it set. Takes no mutex, which lets tick() call it while holding mu.
  void end() {
    done = true;
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
};

Server::Server(Options o) : opt_(std::move(o)), faults_(opt_.faults), impl_(std::make_unique<Impl>()) {
  if (opt_.drive.samples.empty()) opt_.drive = builtinDrive();
}

Server::~Server() { stop(); }

Result<int> Server::start() {
  error_code ec;
  auto addr = asio::ip::make_address(opt_.host, ec);
  if (ec) return fail(format("tsc-sim: Adresse %s ungültig: %v", opt_.host, ec.message()));
  tcp::endpoint ep(addr, static_cast<unsigned short>(opt_.port));
  auto acc = std::make_unique<tcp::acceptor>(impl_->io);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(8, ec);
  if (ec) return fail(format("tsc-sim: %s:%d lässt sich nicht öffnen: %v", opt_.host, opt_.port, ec.message()));
  // Read back from the socket, because port 0 lets the system choose. This and the epoch are set
  // before the thread starts and not changed while it runs, so they are read without a lock.
  impl_->listening = acc->local_endpoint();
  int port = impl_->listening.port();
  impl_->acceptor = std::move(acc);
  impl_->epoch = Clock::now();
  thread_ = std::thread([this] { serveLoop(); });
  if (!opt_.quiet) logf("tsc-sim hört auf %s:%d", opt_.host, port);
  return port;
}

void Server::stop() {
  // The exchange lets only the first call through, so the destructor does nothing more after an
  // explicit stop(). The flag must be set before dropClient(), as serve() checks it after
  // publishing its client.
  if (stopping_.exchange(true)) return;
  dropClient();
  if (thread_.joinable()) {
    // Wake the waiting accept with a connection of our own.
    error_code ec;
    tcp::socket wake(impl_->io);
    auto ep = impl_->listening;
    if (ep.address().is_unspecified())
      ep.address(ep.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                      : asio::ip::address(asio::ip::address_v4::loopback()));
    wake.connect(ep, ec);
    thread_.join();
  }
}

void Server::setFaults(const Faults& f) {
  std::lock_guard lock(mu_);
  faults_ = f;
}

void Server::setLoco(std::optional<std::string> loco, bool announce) {
  std::lock_guard lock(mu_);
  locoOverride_ = std::move(loco);
  announceOverride_ = announce;
}

// Calls made before the next tick merge into one announcement; without a client the flag waits for
// the first tick of the next connection.
void Server::announceLocoChange() { announce_ = true; }

void Server::dropClient() {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    c = current_;
  }
  if (c) c->end();
}

std::vector<Received> Server::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void Server::serveLoop() {
  uint32_t n = 0;
  while (!stopping_) {
    // Each connection draws its own random sequence, the first from seed, the second from seed +
    // 1; n grows only after a successful accept.
    auto c = std::make_shared<Client>(impl_->io, opt_.seed + n);
    error_code ec;
    impl_->acceptor->accept(c->sock, ec);
    // Tested before the error and the counting, so that the wake-up connection of stop() is
    // neither logged nor counted.
    if (stopping_) break;
    if (ec) {
      if (!opt_.quiet) logf("tsc-sim: Annahme fehlgeschlagen: %v", ec.message());
      std::this_thread::sleep_for(milliseconds(100));
      continue;
    }
    ++n;
    // Without this the system could gather small writes into one packet and undo the cuts made in
    // write().
    c->sock.set_option(tcp::no_delay(true), ec);
    ++accepted_;
    serve(c);
  }
  error_code ignored;
  impl_->acceptor->close(ignored);
}

namespace {

// Everything the serving code needs to answer, computed from the drive.
struct World {
  Sample s;
  double gameSeconds;
};

}  // namespace

void Server::serve(std::shared_ptr<Client> c) {
  {
    std::lock_guard lock(mu_);
    current_ = c;
  }
  // Closes the gap between accepting and publishing: if stop() ran dropClient() before current_
  // was set, it found nothing to end, and the read below would hold up its join.
  if (stopping_) c->end();
  if (!opt_.quiet) logf("tsc-sim: Client verbunden.");

  auto world = [&] {
    double t = std::chrono::duration<double>(Clock::now() - impl_->epoch).count() * opt_.speedup;
    // The game clock starts at 08:00 and is not wound back when the drive loops. At t = 3725 it
    // stands at 32525 seconds, which is 09:02:05.
    World w{opt_.drive.at(t, opt_.loop), 8 * 3600 + t};
    std::lock_guard lock(mu_);
    if (locoOverride_) w.s.loco = *locoOverride_;
    return w;
  };
  auto quietChange = [&] {
    std::lock_guard lock(mu_);
    return !announceOverride_;
  };
  auto faults = [&] {
    std::lock_guard lock(mu_);
    return faults_;
  };

  // Writes one message: length header while it is on, the text, the
  // terminator; in irregular mode with blanks in front and cut into pieces.
  auto write = [&](const std::string& text, std::string_view terminator) {
    std::string bytes;
    std::vector<size_t> cuts;
    {
      std::lock_guard lock(c->mu);
      if (!opt_.regular) {
        static const char* pads[] = {"", "", "", "\r\n", " ", "\r\n  "};
        bytes += pads[c->pick(0, 5)];
      }
      std::string body = latin1(text);
      body += terminator;
      // Counts Latin-1 bytes with the terminator but without the blanks in front: "DB.:.BR 218"
      // and "<END>" give 11 + 5, so the header is "#16;".
      if (c->lengthHeader) bytes += "#" + std::to_string(body.size()) + ";";
      bytes += body;
      if (!opt_.regular)
        for (int k = c->pick(0, 3); k > 0; --k)
          cuts.push_back(static_cast<size_t>(c->pick(1, static_cast<int>(bytes.size()))));
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(bytes.size());
    std::lock_guard lock(c->writeMu);
    size_t from = 0;
    for (size_t to : cuts) {
      // Cuts may coincide or fall on the end. With 40 bytes and cuts at 12, 12 and 30 the pieces
      // are 12, 18 and 10 bytes long.
      if (to <= from) continue;
      error_code ec;
      asio::write(c->sock, asio::buffer(bytes.data() + from, to - from), ec);
      if (ec) {
        c->end();
        return;
      }
      from = to;
      if (to < bytes.size()) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  };

  auto pollMessage = [&](const World& w, bool withPosition) {
    double speedo = opt_.speedo == "SpeedometerMPH" ? w.s.speed / 1.609344 : w.s.speed;
    std::string m = "{\"controller\":[";
    bool extended;
    {
      std::lock_guard lock(c->mu);
      extended = c->extended;
    }
    if (extended) {
      if (withPosition)
        m += format(
            "{\"id\":400,\"name\":\"Latitude\",\"current\":%s},{\"id\":401,\"name\":\"Longitude\",\"current\":%s},",
            number(w.s.lat, false), number(w.s.lon, false));
      m += format("{\"id\":403,\"name\":\"InTunnel\",\"current\":%d},", w.s.tunnel ? 1 : 0);
      m += format("{\"id\":404,\"name\":\"Gradient\",\"current\":%s},", number(w.s.gradient, false));
      m += format("{\"id\":405,\"name\":\"Heading\",\"current\":%s},", number(w.s.heading, false));
      int64_t secs = static_cast<int64_t>(w.gameSeconds);
      m += format("{\"id\":406,\"name\":\"Hour\",\"current\":%d},", (secs / 3600) % 24);
      m += format("{\"id\":407,\"name\":\"Minute\",\"current\":%d},", (secs / 60) % 60);
      m += format("{\"id\":408,\"name\":\"Second\",\"current\":%s},", number(std::fmod(w.gameSeconds, 60.0), false));
    }
    m += format("{\"id\":0,\"name\":\"Regulator\",\"current\":%s},", number(w.s.speed > 0 ? 0.6 : 0, false));
    m += format("{\"id\":%d,\"name\":\"%s\",\"current\":%s},", kSpeedoId, opt_.speedo, number(speedo, false));
    m += "{\"id\":7,\"name\":\"Sander\",\"current\":0}]}";
    return m;
  };

  auto value = [&](int id, const World& w) -> std::optional<std::string> {
    double v;
    int64_t secs = static_cast<int64_t>(w.gameSeconds);
    switch (id) {
      case 400: v = w.s.lat; break;
      case 401: v = w.s.lon; break;
      case 403: v = w.s.tunnel ? 1 : 0; break;
      case 404: v = w.s.gradient; break;
      case 405: v = w.s.heading; break;
      case 406: v = static_cast<double>((secs / 3600) % 24); break;
      case 407: v = static_cast<double>((secs / 60) % 60); break;
      case 408: v = std::fmod(w.gameSeconds, 60.0); break;
      case kSpeedoId: v = opt_.speedo == "SpeedometerMPH" ? w.s.speed / 1.609344 : w.s.speed; break;
      default:
        // The other listed controllers read 0; an id that is neither listed nor handled above,
        // such as 402, gives nothing, and handle() answers it with <ERR>.
        if (id < 0 || id >= static_cast<int>(kLocoControllers.size())) return std::nullopt;
        v = 0;
    }
    return std::to_string(id) + "::" + number(v, opt_.comma);
  };

  auto handle = [&](const std::string& cmd) {
    {
      std::lock_guard lock(mu_);
      received_.push_back(Received{nowMs(), cmd});
    }
    if (opt_.verbose && !opt_.quiet) logf("<< %s", cmd);
    size_t open = cmd.find('(');
    std::string name = cmd.substr(0, open);
    std::string args;
    // "StartPolling(250)" has 17 characters and its bracket at 12, so 3 characters from 13 on are
    // taken. Without the closing bracket args stays empty, which atoi reads as 0.
    if (open != std::string::npos && cmd.back() == ')') args = cmd.substr(open + 1, cmd.size() - open - 2);
    bool mute = faults().mute;
    if (int64_t late = faults().lateMs; late > 0 && (name == "GetLocoName" || name == "GetControllerList" ||
                                                     name == "GetControllerValueWithControllerID")) {
      // Waits in slices of 10 ms, so an ended connection is noticed soon. Later commands queue up
      // behind this one while the ticker goes on polling.
      for (auto until = Clock::now() + milliseconds(late); !c->done && Clock::now() < until;)
        std::this_thread::sleep_for(milliseconds(10));
    }
    World w = world();

    if (name == "SetClientName" || name == "EnableExtendedPolling" || name == "DisableMessageLengthHeader" ||
        name == "StopPolling") {
      // The reply goes out before the change takes effect, so the answer to
      // DisableMessageLengthHeader still has its header. It also has to precede the lock, because
      // write() takes c->mu itself and the mutex is not recursive.
      write("", "<END>");
      std::lock_guard lock(c->mu);
      if (name == "EnableExtendedPolling") c->extended = true;
      if (name == "DisableMessageLengthHeader") c->lengthHeader = false;
      if (name == "StopPolling") c->pollMs = 0;
    } else if (name == "StartPolling") {
      int ms = std::atoi(args.c_str());
      write("", "<END>");
      std::lock_guard lock(c->mu);
      // At least 10 ms, also for a missing or unreadable argument. The first polling message is
      // due one interval after the reply.
      c->pollMs = std::max(ms, 10);
      c->nextPoll = Clock::now() + milliseconds(c->pollMs);
    } else if (name == "GetLocoName") {
      if (mute) return;
      if (w.s.loco.empty())
        write("Keine Lok aktiv", "<ERR>");
      else
        write(w.s.loco, "<END>");
    } else if (name == "GetControllerList") {
      if (mute) return;
      std::string list;
      for (size_t i = 0; i < kLocoControllers.size(); ++i) {
        if (i) list += "::";
        list += static_cast<int>(i) == kSpeedoId ? opt_.speedo : kLocoControllers[i];
      }
      write(list, "<END>");
    } else if (name == "GetControllerValueWithControllerID") {
      if (mute) return;
      auto reply = value(std::atoi(args.c_str()), w);
      if (reply)
        write(*reply, "<END>");
      else
        write("Unbekannte Controller-ID", "<ERR>");
    } else {
      write("Unbekannter Befehl: " + cmd, "<ERR>");
    }
  };

  auto tick = [&] {
    Faults f = faults();
    World w = world();
    auto now = Clock::now();
    bool announce = false, poll = false, stray = false, unclosed = false;
    bool forced = announce_.exchange(false);
    {
      std::lock_guard lock(c->mu);
      // quietChange() takes mu_ while c->mu is held. Nothing may lock these two the other way
      // round, or the threads could block each other.
      if (w.s.loco != c->loco && quietChange()) {
        c->loco = w.s.loco;
      } else if (w.s.loco != c->loco || forced) {
        c->loco = w.s.loco;
        // Has to come before the polling test below, so that no polling message follows in the
        // same tick; the client must send StartPolling again.
        c->pollMs = 0;  // TSConductor stops polling when the locomotive changes
        announce = true;
      }
      if (c->pollMs > 0 && now >= c->nextPoll && !w.s.loco.empty()) {
        poll = true;
        // Stepping from the due time keeps the average rate. With an interval of 100 due at 1000,
        // a tick at 1030 sets 1100; a tick at 1250 would leave 1100 in the past, so 1350 is set
        // and missed messages are not sent in a burst.
        c->nextPoll += milliseconds(c->pollMs);
        if (c->nextPoll < now) c->nextPoll = now + milliseconds(c->pollMs);
      }
      if (f.dropEveryMs > 0 && now - c->acceptedAt >= milliseconds(f.dropEveryMs)) c->end();
      if (f.stray && now >= c->nextStray) {
        stray = true;
        c->nextStray = now + milliseconds(c->pick(500, 1500));
      }
      if (f.unclosed && now >= c->nextUnclosed) {
        unclosed = true;
        c->nextUnclosed = now + milliseconds(5000);
      }
    }
    if (announce) write("1;LocoChanged", "<MSG>");
    if (poll) {
      bool withEnd = opt_.regular;
      {
        std::lock_guard lock(c->mu);
        if (!withEnd) withEnd = c->pick(0, 1) == 1;
      }
      std::string m = pollMessage(w, !f.noPosition);
      if (opt_.onPoll) opt_.onPoll(m);
      write(m, withEnd ? "<END>" : "");
      ++polls_;
    }
    if (stray) {
      static const char* junk[] = {"Hallo Welt", "\r\n\r\n", "xyz<MSG>", "}]", "#99;", "\x01\x02\x7F", "  \t  "};
      int k;
      {
        std::lock_guard lock(c->mu);
        k = c->pick(0, 6);
      }
      write(junk[k], "");
    }
    // With unclosedBytes at 0 the text breaks off after the colon; otherwise a string opens and
    // runs on for that many sevens, without a closing quote.
    if (unclosed)
      write("{\"controller\":[{\"id\":400,\"name\":\"Latitude\",\"current\":" +
                (f.unclosedBytes ? "\"" + std::string(f.unclosedBytes, '7') : std::string()),
            "");
  };

  {
    std::lock_guard lock(c->mu);
    c->acceptedAt = Clock::now();
    c->nextStray = c->acceptedAt + milliseconds(500);
    c->nextUnclosed = c->acceptedAt + milliseconds(2000);
    // Taking the current name as already announced keeps the first tick from reporting a change to
    // a new client.
    c->loco = world().s.loco;
  }
  // The thread uses the lambdas and locals of serve() by reference, so it must be joined before
  // this function returns.
  std::thread ticker([&] {
    while (!c->done) {
      tick();
      std::this_thread::sleep_for(milliseconds(2));
    }
  });

  std::array<char, 4096> buf;
  std::string pending;
  while (!c->done) {
    error_code ec;
    size_t n = c->sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    pending += fromLatin1(std::string_view(buf.data(), n));
    for (size_t end; (end = pending.find("<END>")) != std::string::npos;) {
      std::string cmd = pending.substr(0, end);
      pending.erase(0, end + 5);
      size_t a = cmd.find_first_not_of(" \t\r\n"), b = cmd.find_last_not_of(" \t\r\n");
      handle(a == std::string::npos ? std::string() : cmd.substr(a, b - a + 1));
    }
    if (pending.size() > 65536) pending.clear();  // a client that never ends a command
  }
  // After a failed read, done may still be false and the ticker would run on; ending the client
  // first lets the join return.
  c->end();
  ticker.join();
  {
    std::lock_guard lock(mu_);
    current_.reset();
  }
  if (!opt_.quiet) logf("tsc-sim: Client getrennt.");
}

}  // namespace tscsim
