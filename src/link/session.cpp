#include "link/session.h"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "cli/settings.h"
#include "console/clock.h"
#include "console/log.h"
#include "link/conn.h"
#include "link/framer.h"
#include "link/interpret.h"
#include "link/text.h"
#include "state/state.h"
#include "link/publish.h"

namespace simlink {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

void sleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void setTsc(const char* status, bool disconnect) {
  {
    std::lock_guard lock(stateMu);
    state.Tsc = status;
    if (disconnect) {
      book.pollStart = 0;
      book.lastPos = 0;
    }
  }
  publishState();
}

// Connects `sock` to host:port within `ms`, trying each address in turn. The
// socket is opened here rather than by the asynchronous connect, so that a
// socket that cannot be opened (no descriptor left) reports its own reason
// instead of a cancelled connection. The io_context is left ready to run
// again.
error_code connectWithin(asio::io_context& io, tcp::socket& sock, const std::string& host, int port, int64_t ms) {
  error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return ec;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    error_code ignored;
    sock.close(ignored);
    sock.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    bool done = false;
    sock.async_connect(entry.endpoint(), [&](const error_code& e) {
      done = true;
      ec = e;
    });
    io.run_until(until);
    if (!done) {
      sock.close(ignored);
      io.restart();
      io.run();
      ec = asio::error::timed_out;
    }
    io.restart();
    if (!ec || ec == asio::error::timed_out) return ec;
  }
  return ec;
}

// The value request's answer test: the message begins with "<id>::".
acceptTest valueReplyOf(const std::string& prefix) {
  return [prefix](std::string_view m) { return m.starts_with(prefix); };
}

void statusLine() {
  std::lock_guard lock(stateMu);
  if (!state.Loco) {
    logf("Warte auf Fahrmodus im Spiel ...");
  } else if (book.lastPos != 0) {
    std::string text = format("Position %.5f, %.5f", state.Lat.value_or(0), state.Lon.value_or(0));
    if (state.Speed) text += format(" · %.0f km/h", *state.Speed);
    logf("%s · Modus %s", text, state.Mode);
  } else {
    logf("Noch keine Positionsdaten. Für Details mit --debug starten.");
  }
}

}  // namespace

void refreshLoco(conn& c) {
  result r = c.request("GetLocoName()", isLocoName);
  std::optional<std::string> name;
  if (r.ok && isLocoName(r.msg)) name = r.msg;
  std::optional<std::string> old;
  {
    std::lock_guard lock(stateMu);
    old = state.Loco;
    state.Loco = name;
  }
  if (name && name != old) logf("Lok: %s", *name);
  if (!name && old) logf("Keine Lok mehr aktiv (Menü oder Ladebildschirm).");
  publishState();
}

void startPolling(conn& c) {
  {
    std::lock_guard lock(stateMu);
    book.speedID = -1;
    book.pollStart = nowMs();
  }
  c.send("EnableExtendedPolling()");
  c.send("StartPolling(" + std::to_string(settings.interval) + ";JSON)");
}

void runSession(conn& c, const Timing& t) {
  c.send("SetClientName(Orvek Trassenblick)");
  c.send("DisableMessageLengthHeader()");
  sleepMs(t.startPause);

  int64_t lastRefresh = 0;
  int64_t lastStatus = nowMs() - (t.statusEvery - t.firstStatus);
  bool restarted = false;
  std::string listLoco;
  int64_t cycle = 0;

  while (!c.isClosed()) {
    const int64_t t0 = nowMs();

    // Locomotive refresh.
    int64_t changedAt;
    {
      std::lock_guard lock(stateMu);
      changedAt = book.locoChangedAt;
    }
    bool due;
    if (changedAt != 0)
      due = t0 - lastRefresh > t.refreshIdle && t0 - changedAt > t.changeSettle;
    else if (!loco().empty())
      due = t0 - lastRefresh > t.refreshActive;
    else
      due = t0 - lastRefresh > t.refreshIdle;
    if (due) {
      lastRefresh = nowMs();
      std::string oldName = loco();
      refreshLoco(c);
      if (c.isClosed()) return;
      std::string newName = loco();
      int64_t ps;
      {
        std::lock_guard lock(stateMu);
        if (!newName.empty()) book.locoChangedAt = 0;
        ps = book.pollStart;
      }
      if (!newName.empty() && (newName != oldName || (mode() == "push" && ps == 0))) {
        if (mode() == "push")
          startPolling(c);
        else
          listLoco.clear();
        restarted = false;
      }
      if (newName.empty() && ps != 0) {
        c.send("StopPolling()");
        std::lock_guard lock(stateMu);
        book.pollStart = 0;
      }
    }

    if (mode() == "push") {
      int64_t lastPoll, pollStart, lastPos;
      {
        std::lock_guard lock(stateMu);
        lastPoll = book.lastPoll;
        pollStart = book.pollStart;
        lastPos = book.lastPos;
      }
      if (!loco().empty() && pollStart != 0 && t0 - pollStart > t.pushWatch && (lastPoll < pollStart || lastPos == 0)) {
        if (restarted) {
          logf("Push-Polling liefert keine Positionsdaten – wechsle auf Pull-Modus.");
          c.send("StopPolling()");
          {
            std::lock_guard lock(stateMu);
            book.pollStart = 0;
            state.Mode = "pull";
          }
          publishState();
          logf("Pull-Modus: frage Position alle %d ms ab.", settings.interval);
        } else {
          logf("Keine Positionsdaten – starte Polling neu.");
          c.send("StopPolling()");
          sleepMs(t.startPause);
          startPolling(c);
          restarted = true;
        }
      }
      c.waitClosed(t.pushCheck);
    } else {
      std::string current = loco();
      if (current.empty()) {
        c.waitClosed(t.noLocoPause);
      } else {
        if (current != listLoco) {
          {
            std::lock_guard lock(stateMu);
            book.speedID = -1;
          }
          result r = c.request("GetControllerList()", isControllerList);
          if (r.ok) {
            std::vector<pair> pairs;
            std::string_view rest = r.msg;
            for (int id = 0;; ++id) {
              size_t cut = rest.find("::");
              pairs.push_back(pair{id, std::string(rest.substr(0, cut))});
              if (cut == std::string_view::npos) break;
              rest.remove_prefix(cut + 2);
            }
            pickSpeed(pairs);
          }
          listLoco = current;
        }
        std::vector<int> ids = {400, 401, 405, 403};
        {
          std::lock_guard lock(stateMu);
          if (book.speedID >= 0) ids.push_back(book.speedID);
        }
        if (cycle % 4 == 0) ids.insert(ids.end(), {406, 407, 408});
        for (int id : ids) {
          std::string prefix = std::to_string(id) + "::";
          result r =
              c.request("GetControllerValueWithControllerID(" + std::to_string(id) + ";0)", valueReplyOf(prefix));
          if (c.isClosed()) break;
          if (!r.ok) continue;
          auto x = num(std::string_view(r.msg).substr(prefix.size()));
          if (!x) continue;
          applyValue(id, *x);
          if (id != 400) {
            {
              std::lock_guard lock(stateMu);
              state.LastData = nowMs();
            }
            publishState();
          }
        }
        int64_t rest = settings.interval - (nowMs() - t0);
        c.waitClosed(rest > t.pullFloor ? rest : t.pullFloor);
        ++cycle;
      }
    }

    if (nowMs() - lastStatus > t.statusEvery) {
      statusLine();
      lastStatus = nowMs();
    }
  }
}

namespace {

// Text of a failure that ended a connection attempt or a running connection:
// for a system error (no descriptor, no memory for a thread) the system's own
// text, as for a refused connection.
std::string failureText(const std::exception& e) {
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code().message();
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
  return e.what();
}

// Logs "TCP-Fehler: ..." for a failure that ends a connection; never throws,
// so it is safe in every task's last line of defence.
void logFailure(const std::exception* e) noexcept {
  try {
    logf("TCP-Fehler: %v", e ? failureText(*e) : std::string("unbekannter Fehler"));
  } catch (...) {
  }
}

// Runs `body`; a failure is logged as a TCP error and then `after` runs
// (closing the connection). Nothing escapes.
template <class Body, class After>
void guarded(Body body, After after) noexcept {
  try {
    body();
    return;
  } catch (const std::exception& e) {
    logFailure(&e);
  } catch (...) {
    logFailure(nullptr);
  }
  try {
    after();
  } catch (...) {
  }
}

// The session on a connected socket: the conn, the framer, the reader task
// running `io`, and runSession on this task. Returns when the connection has
// closed, with the reader task ended and every handler of this connection run,
// so `io` is ready for the next attempt.
void serveConnection(asio::io_context& io, tcp::socket& sock, const Timing& t) {
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  // Writes come from the session task; the socket's read and its shutdown
  // belong to the reader task running `io`.
  conn c(
      [&sock](std::string_view bytes) {
        error_code wec;
        asio::write(sock, asio::buffer(bytes.data(), bytes.size()), wec);
        return !wec;
      },
      [&sock, &io] {
        error_code sec;
        sock.shutdown(tcp::socket::shutdown_both, sec);
        io.stop();
      },
      t);
  setTsc("connected", false);
  logf("Verbunden.");

  framer f([&c](const std::string& m) { onMessage(c, m); }, t.idleFlush,
           [&c](const std::exception* e) {
             logFailure(e);
             c.close();
           });
  c.beforeCommand([&f] { f.cut(); });
  std::array<char, 8192> rbuf;
  std::function<void()> readNext = [&] {
    sock.async_read_some(asio::buffer(rbuf), [&](const error_code& rec, size_t n) {
      if (rec) {
        c.close();
        return;
      }
      f.push(latin1Decode(std::string_view(rbuf.data(), n)));
      readNext();
    });
  };
  readNext();

  // Whatever way this function is left, the connection is closed, the reader
  // task joined and the read still pending on `io` finished (it refers to
  // this frame), before anything here goes away.
  std::thread reader;
  struct Ending {
    conn& c;
    std::thread& reader;
    tcp::socket& sock;
    asio::io_context& io;
    ~Ending() {
      c.close();
      if (reader.joinable()) reader.join();
      guarded(
          [&] {
            error_code ec;
            sock.close(ec);
            io.restart();
            io.run();  // the aborted read's handler ends the chain
            io.restart();
          },
          [] {});
    }
  } ending{c, reader, sock, io};

  reader = std::thread([&] {
    guarded(
        [&] {
          io.run();
          c.close();
        },
        [&] { c.close(); });
  });
  runSession(c, t);
}

// One attempt on `io`: connect, and on success the session.
void attempt(asio::io_context& io, const Timing& t) {
  tcp::socket sock(io);
  error_code ec = connectWithin(io, sock, settings.host, settings.port, t.connectTimeout);
  if (ec) {
    logf("TCP-Fehler: %v", ec.message());
    return;
  }
  serveConnection(io, sock, t);
}

}  // namespace

void runConnections(const Timing& t, const std::atomic<bool>& stop) {
  // One I/O context serves every attempt. It is made at the first attempt
  // (again after a failure), since without a free descriptor it cannot be.
  std::optional<asio::io_context> io;
  while (!stop) {
    guarded(
        [&] {
          setTsc("connecting", false);
          logf("Verbinde mit TSConductor %s:%d ...", settings.host, settings.port);
          if (!io) io.emplace();
          attempt(*io, t);
        },
        [&] { io.reset(); });  // a context left half way is not used again
    guarded([] { setTsc("disconnected", true); }, [] {});
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.reconnectPause);
    while (!stop && std::chrono::steady_clock::now() < end) sleepMs(10);
  }
}

void connectLoop() {
  static const std::atomic<bool> never{false};
  runConnections(Timing{}, never);
  for (;;) sleepMs(60000);  // not reached
}

}  // namespace simlink
