// The TSConductor stand-in on loopback with the relay's connection loop
// running against it, for the tests of the session and the connection loop.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli/settings.h"
#include "link/session.h"
#include "link_test_util.h"
#include "sim.h"

namespace linktest {

// The stand-in plus the relay's connection loop, with the shortened rules.
struct Rig {
  simlink::Timing t = simlink::Timing{}.scaled(10);
  LogCapture log;
  tscsim::Server sim;
  std::atomic<bool> stop{false};
  std::thread loop;

  explicit Rig(tscsim::Options o = {}, const char* mode = "push", int interval = 50) : sim(prepare(o)) {
    resetState(mode);
    auto port = sim.start();
    if (!port) throw std::runtime_error(port.error().msg);
    settings.host = "127.0.0.1";
    settings.port = *port;
    settings.interval = interval;
    settings.mode = mode;
  }
  ~Rig() {
    stop = true;
    sim.stop();
    if (loop.joinable()) loop.join();
    settings = Settings{};
  }
  static tscsim::Options prepare(tscsim::Options o) {
    o.port = 0;
    o.quiet = true;
    return o;
  }
  void run() {
    loop = std::thread([this] { simlink::runConnections(t, stop); });
  }
  static State snapshot() {
    std::lock_guard lock(stateMu);
    return state;
  }
  static SessionBook bookSnapshot() {
    std::lock_guard lock(stateMu);
    return book;
  }
};

// Plain framing: no cut writes, "<END>" after every object.
inline tscsim::Options regular() {
  tscsim::Options o;
  o.regular = true;
  return o;
}

} // namespace linktest
