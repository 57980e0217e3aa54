// tsc-sim: a stand-in for TSConductor that serves the relay's side of the
// text protocol over TCP, for tests, for the demo and for trying the page
// without the game.
//
// It serves one client after another: the next connection is accepted once
// the current one has ended. Its output is framed irregularly on purpose
// (writes cut at random byte positions, polling objects with and without
// "<END>", carriage returns and blanks between messages), and it can be told
// to misbehave (Faults).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/result.h"
#include "drive.h"

namespace tscsim {

struct Faults {
  bool noPosition = false;   // push polling messages carry no latitude and longitude
  bool mute = false;         // requests (name, list, values) get no answer
  int64_t dropEveryMs = 0;   // drop each connection this long after it was accepted; 0 = never
  bool stray = false;        // stray text between messages, about once a second
  bool unclosed = false;     // an object that never closes, about every five seconds
  size_t unclosedBytes = 0;  // the never closed object runs on this long (a string value) before it stops
  int64_t lateMs = 0;        // requests (name, list, values) are answered this late; 0 = at once
  int64_t locoEveryMs = 0;   // another locomotive, announced, this often; 0 = the drive's own
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 47811;  // 0 = any free port (see Server::start)
  Drive drive = builtinDrive();
  double speedup = 1;                     // drive seconds per real second
  bool loop = true;                       // start the drive again after its end
  std::string speedo = "SpeedometerKPH";  // TachoKmh, SpeedometerKPH or SpeedometerMPH
  bool comma = false;                     // decimal comma in value replies
  bool regular = false;                   // plain framing: no cut writes, "<END>" after every object, no blanks
  uint32_t seed = 1;
  Faults faults;
  bool verbose = false;  // log every command received
  bool quiet = false;    // log nothing (tests)
  // Called with each polling message right before its first byte is written
  // (benchmarks time the way from here to the browser). Runs on the serving
  // task; must not block.
  std::function<void(const std::string&)> onPoll;
};

// A command as received, with the wall-clock time (nowMs) of its arrival.
struct Received {
  int64_t atMs;
  std::string command;  // without "<END>"
};

class Server {
 public:
  explicit Server(Options o);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener and starts serving on a task of its own. Returns the
  // port it listens on. Fails with the system's reason when it cannot listen.
  Result<int> start();
  // Ends the current connection and the listener; waits for the serving task.
  void stop();

  // Test and demo controls; any task.
  void setFaults(const Faults& f);
  // Replaces the drive's locomotive ("" = in the menu); nothing = follow the
  // drive again. With `announce`, a change is announced to the client with
  // "1;...<MSG>" (and polling stops) as TSConductor does; without, the name
  // just changes.
  void setLoco(std::optional<std::string> loco, bool announce = true);
  // Announces a locomotive change ("1;...<MSG>") and stops polling, without
  // changing the name, as TSConductor does when the same locomotive is chosen
  // again.
  void announceLocoChange();
  // Ends the current connection (the listener stays).
  void dropClient();

  // Every command received so far, over all connections.
  std::vector<Received> received() const;
  // Number of connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Polling messages written so far.
  int64_t polls() const { return polls_.load(); }

 private:
  struct Client;
  void serveLoop();
  void serve(std::shared_ptr<Client> c);

  Options opt_;
  mutable std::mutex mu_;  // guards faults_, locoOverride_, received_, current_
  Faults faults_;
  std::optional<std::string> locoOverride_;
  bool announceOverride_ = true;
  std::vector<Received> received_;
  std::shared_ptr<Client> current_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> announce_{false};  // announceLocoChange() waits for the next tick
  std::atomic<int> accepted_{0};
  std::atomic<int64_t> polls_{0};
  std::thread thread_;
  struct Impl;
  std::unique_ptr<Impl> impl_;

  friend struct Client;
};

}  // namespace tscsim
