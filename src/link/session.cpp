#include "link/session.h"

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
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

// Connects `sock` to host:port within `ms`. The io_context is left ready to
// run again.
error_code connectWithin(asio::io_context& io, tcp::socket& sock, const std::string& host, int port, int64_t ms) {
  error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return ec;
  bool done = false;
  asio::async_connect(sock, endpoints, [&](const error_code& e, const tcp::endpoint&) {
    done = true;
    ec = e;
  });
  io.run_for(std::chrono::milliseconds(ms));
  if (!done) {
    error_code ignored;
    sock.close(ignored);
    io.run();
    ec = asio::error::timed_out;
  }
  io.restart();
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

} // namespace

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
    if (changedAt != 0) due = t0 - lastRefresh > t.refreshIdle && t0 - changedAt > t.changeSettle;
    else if (!loco().empty()) due = t0 - lastRefresh > t.refreshActive;
    else due = t0 - lastRefresh > t.refreshIdle;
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
        if (mode() == "push") startPolling(c);
        else listLoco.clear();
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
      if (!loco().empty() && pollStart != 0 && t0 - pollStart > t.pushWatch &&
          (lastPoll < pollStart || lastPos == 0)) {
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
          result r = c.request("GetControllerValueWithControllerID(" + std::to_string(id) + ";0)",
                               valueReplyOf(prefix));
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

void connectOnce(const Timing& t) {
  setTsc("connecting", false);
  logf("Verbinde mit TSConductor %s:%d ...", settings.host, settings.port);

  asio::io_context io;
  tcp::socket sock(io);
  error_code ec = connectWithin(io, sock, settings.host, settings.port, t.connectTimeout);
  if (ec) {
    logf("TCP-Fehler: %v", ec.message());
  } else {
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
    {
      framer f([&c](const std::string& m) { onMessage(c, m); }, t.idleFlush);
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
      std::thread reader([&] {
        io.run();
        c.close();
      });
      runSession(c, t);
      c.close();
      reader.join();
    }
  }
  setTsc("disconnected", true);
}

void runConnections(const Timing& t, const std::atomic<bool>& stop) {
  while (!stop) {
    connectOnce(t);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.reconnectPause);
    while (!stop && std::chrono::steady_clock::now() < end) sleepMs(10);
  }
}

void connectLoop() {
  static const std::atomic<bool> never{false};
  runConnections(Timing{}, never);
  for (;;) sleepMs(60000);  // not reached
}

} // namespace simlink
