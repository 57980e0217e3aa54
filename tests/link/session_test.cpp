// The session against the TSConductor stand-in on loopback. The time rules run
// ten times faster than in the program (Timing::scaled(10)); the 25 ms command
// gap and the 20 ms pull floor stay as they are.
#ifdef RELAY_HAVE_TSCSIM

#include "link/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "cli/settings.h"
#include "console/clock.h"
#include "link/publish.h"
#include "link_test_util.h"
#include "sim.h"

namespace simlink {
namespace {

using namespace std::chrono_literals;

// Commands of the stand-in's log that begin with `prefix`.
std::vector<tscsim::Received> commands(const tscsim::Server& sim, std::string_view prefix) {
  std::vector<tscsim::Received> out;
  for (auto& r : sim.received())
    if (r.command.starts_with(prefix)) out.push_back(r);
  return out;
}

std::vector<std::string> names(const std::vector<tscsim::Received>& rs) {
  std::vector<std::string> out;
  for (auto& r : rs) out.push_back(r.command);
  return out;
}

using linktest::waitFor;

// A rule's time put out of reach: a test sets it on the rules it does not look
// at, so that a step of the test or the stand-in stretched by a busy machine
// cannot make one of them fire and change the course it checks.
constexpr int64_t outOfReach = 60000;

// The stand-in plus the relay's connection loop, with the shortened rules.
// Connecting to the stand-in on loopback never takes long, but a thread held
// up past the connection limit would count it as failed.
struct Rig {
  Timing t = [] {
    Timing s = Timing{}.scaled(10);
    s.connectTimeout = outOfReach;
    return s;
  }();
  linktest::LogCapture log;
  tscsim::Server sim;
  std::atomic<bool> stop{false};
  std::thread loop;

  explicit Rig(tscsim::Options o = {}, const char* mode = "push", int interval = 50) : sim(prepare(o)) {
    linktest::resetState(mode);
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
    loop = std::thread([this] { runConnections(t, stop); });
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

// The commands as they leave the relay, with their sending times: the debug
// line ">> command" is written just before each write. (Arrival times at the
// stand-in bunch up on a busy machine and say nothing about the relay's
// pacing.) Takes over the log while it lives; the other lines are kept too.
class SentCommands {
 public:
  using Clock = std::chrono::steady_clock;
  struct Sent {
    Clock::time_point at;
    std::string command;
  };

  SentCommands() {
    setDebugLogging(true);
    setLogSink([this](std::string_view line) {
      auto at = Clock::now();
      if (line.size() >= 9 && line[2] == ':' && line[5] == ':') line.remove_prefix(9);
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::lock_guard lock(mu_);
      if (line.starts_with("[debug] >> "))
        sent_.push_back({at, std::string(line.substr(11))});
      else if (!line.starts_with("[debug] "))
        lines_.emplace_back(line);
    });
  }
  ~SentCommands() {
    setDebugLogging(false);
    setLogSink({});
  }
  SentCommands(const SentCommands&) = delete;
  SentCommands& operator=(const SentCommands&) = delete;

  // The commands sent so far that begin with `prefix`.
  std::vector<Sent> commands(std::string_view prefix = {}) const {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const Sent& s : sent_)
      if (s.command.starts_with(prefix)) out.push_back(s);
    return out;
  }
  // The log lines other than debug lines, without their time.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t count(std::string_view line) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::vector<std::string> lines_;
};

// Milliseconds from one sending time to another.
int64_t msBetween(const SentCommands::Sent& a, const SentCommands::Sent& b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count();
}

tscsim::Options regular() {
  tscsim::Options o;
  o.regular = true;
  return o;
}

// Each framing: with irregular framing the stand-in cuts its messages into
// pieces, and a piece that arrives only after the relay sent its next command
// (the stand-in held up on a busy machine) is handed on by itself with a hint.
// That is the framer's business; here the relay's own lines must come in
// order, and with regular framing no other line at all. The idle flush, the
// request limit and the first status line are out of reach, so a late piece
// cannot split the locomotive's name, time out its request or log a status;
// nor can slow first positions make the push watch restart polling.
TEST(Session, StartSequenceAndPushPolling) {
  for (bool irregular : {false, true}) {
    SCOPED_TRACE(irregular ? "irregular framing" : "regular framing");
    Rig rig(irregular ? tscsim::Options{} : regular());
    rig.t.idleFlush = rig.t.requestTimeout = rig.t.firstStatus = rig.t.pushWatch = outOfReach;
    rig.run();
    // Until the first polling message is taken over: its time is set with its
    // values, so from then on the state holds all of them.
    ASSERT_TRUE(waitFor([&] { return Rig::snapshot().LastData > 0; }, 5s));
    auto first = names(rig.sim.received());
    first.resize(5);
    EXPECT_EQ(first, (std::vector<std::string>{"SetClientName(Orvek Trassenblick)", "DisableMessageLengthHeader()",
                                               "GetLocoName()", "EnableExtendedPolling()", "StartPolling(50;JSON)"}));
    State s = Rig::snapshot();
    EXPECT_EQ(s.Tsc, "connected");
    EXPECT_EQ(s.Mode, "push");
    EXPECT_EQ(s.Loco, "DB.:.BR 218.:.RE 5 Köln");
    EXPECT_TRUE(s.Lat && s.Lon && s.Heading && s.Gradient && s.Tunnel && s.Speed && s.GameTime);
    auto lines = rig.log.lines();
    if (irregular) std::erase_if(lines, [](const std::string& l) { return l.starts_with("[Hinweis] "); });
    EXPECT_EQ(lines, (std::vector<std::string>{format("Verbinde mit TSConductor 127.0.0.1:%d ...", settings.port),
                                               "Verbunden.", "Lok: DB.:.BR 218.:.RE 5 Köln"}));
  }
}

TEST(Session, CommandsLeaveAtLeast25msApart) {
  tscsim::Options o = regular();
  o.faults.noPosition = true;  // restarts and the fall-back make the relay talk a lot
  Rig rig(o);
  SentCommands sent;
  rig.run();
  ASSERT_TRUE(waitFor([&] { return sent.commands("GetControllerValueWithControllerID").size() >= 20; }, 10s));
  auto all = sent.commands();
  ASSERT_GE(all.size(), 20u);
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_GE(all[i].at - all[i - 1].at, 25ms) << all[i - 1].command << " -> " << all[i].command;
}

TEST(Session, LocomotiveIsRefreshedEvery15Seconds) {
  Rig rig(regular());
  // A name request given up would leave no locomotive, refreshed sooner.
  rig.t.requestTimeout = outOfReach;
  SentCommands sent;
  rig.run();
  ASSERT_TRUE(waitFor([&] { return sent.commands("GetLocoName").size() >= 4; }, 10s));
  auto asks = sent.commands("GetLocoName");
  auto header = sent.commands("DisableMessageLengthHeader");
  ASSERT_EQ(header.size(), 1u);
  // A refresh is due refreshActive after the previous one began, and the
  // first begins after the start pause that follows the session's second
  // command. When a refresh begins is not seen, only when its command
  // leaves, which a busy machine can hold up by any time; so the n-th
  // command leaves no earlier than n periods after that pause, however late
  // the ones before it left. None is skipped: how much later than due one
  // leaves depends on when the machine runs the loop.
  const auto from = header[0].at + std::chrono::milliseconds(rig.t.sendGap + rig.t.startPause);
  for (size_t i = 1; i < asks.size(); ++i) {
    const auto earliest = from + std::chrono::milliseconds(static_cast<int64_t>(i) * rig.t.refreshActive - 2);
    EXPECT_GE(asks[i].at, earliest)
        << "Auffrischung " << i << " "
        << std::chrono::duration_cast<std::chrono::milliseconds>(earliest - asks[i].at).count() << " ms zu früh";
    EXPECT_LT(msBetween(asks[i - 1], asks[i]), 2 * rig.t.refreshActive);
  }
  // The same name again is not announced again, and polling was started once.
  EXPECT_EQ(sent.count("Lok: DB.:.BR 218.:.RE 5 Köln"), 1u);
  EXPECT_EQ(sent.commands("StartPolling").size(), 1u);
}

TEST(Session, ChangeNoticeWithTheSameNameRestartsPollingAfterTwoSeconds) {
  Rig rig(regular());
  // Only the notice may bring the next locomotive request, however late it
  // reaches the relay.
  rig.t.refreshActive = outOfReach;
  rig.run();
  ASSERT_TRUE(waitFor([&] { return Rig::snapshot().Lat.has_value(); }, 5s));
  int64_t announced = nowMs();
  rig.sim.announceLocoChange();
  ASSERT_TRUE(waitFor([&] { return commands(rig.sim, "StartPolling").size() >= 2; }, 5s));
  auto asks = commands(rig.sim, "GetLocoName");
  std::erase_if(asks, [&](const tscsim::Received& r) { return r.atMs < announced; });
  ASSERT_FALSE(asks.empty());
  EXPECT_GE(asks[0].atMs - announced, rig.t.changeSettle - 5);
  auto restart = commands(rig.sim, "StartPolling")[1];
  EXPECT_GE(restart.atMs, asks[0].atMs);
  EXPECT_TRUE(rig.log.has("Lok gewechselt – warte auf die neue Lok und starte das Polling neu."));
  EXPECT_EQ(rig.log.count("Lok: DB.:.BR 218.:.RE 5 Köln"), 1u);
  // Values flow again.
  int64_t before = Rig::snapshot().LastData;
  EXPECT_TRUE(waitFor([&] { return Rig::snapshot().LastData > before; }, 3s));
}

TEST(Session, NoPositionsRestartThenPullForTheRestOfTheProcess) {
  tscsim::Options o = regular();
  o.faults.noPosition = true;
  Rig rig(o);
  SentCommands sent;
  rig.run();
  ASSERT_TRUE(waitFor([&] { return Rig::snapshot().Mode == "pull"; }, 10s));
  // A start of polling begins with EnableExtendedPolling, its watch with it.
  auto starts = sent.commands("EnableExtendedPolling");
  auto stops = sent.commands("StopPolling");
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(stops.size(), 2u);
  // Restart no sooner than the watch time after the first start, the
  // fall-back no sooner than the watch time after the restart (a few
  // milliseconds lie between the relay's clock reading and its log line).
  EXPECT_GE(msBetween(starts[0], stops[0]), rig.t.pushWatch - 5);
  EXPECT_GE(msBetween(stops[0], starts[1]), rig.t.startPause);
  EXPECT_GE(msBetween(starts[1], stops[1]), rig.t.pushWatch - 5);
  auto lines = sent.lines();
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("Keine Positionsdaten – starte Polling neu."),
            at("Push-Polling liefert keine Positionsdaten – wechsle auf Pull-Modus."));
  EXPECT_LT(at("Push-Polling liefert keine Positionsdaten – wechsle auf Pull-Modus."),
            at("Pull-Modus: frage Position alle 50 ms ab."));
  EXPECT_LT(at("Pull-Modus: frage Position alle 50 ms ab."), static_cast<long>(lines.size()));

  // Pull polling brings the position the push messages lacked.
  ASSERT_TRUE(waitFor([&] { return Rig::snapshot().Lat.has_value(); }, 5s));

  // After a reconnect the relay polls by itself at once.
  rig.sim.dropClient();
  ASSERT_TRUE(waitFor([&] { return rig.sim.accepted() >= 2; }, 5s));
  int64_t reconnected = nowMs();
  ASSERT_TRUE(waitFor(
      [&] {
        auto v = commands(rig.sim, "GetControllerValueWithControllerID(400;0)");
        return !v.empty() && v.back().atMs > reconnected;
      },
      5s));
  EXPECT_EQ(commands(rig.sim, "StartPolling").size(), 2u);
  EXPECT_EQ(Rig::snapshot().Mode, "pull");
}

TEST(Session, PullCycleAsksTheClockEveryFourthCycle) {
  tscsim::Options o = regular();
  o.speedo = "SpeedometerMPH";
  o.comma = true;
  Rig rig(o, "pull");
  // However long the cycles take, no refresh of the locomotive comes between
  // them and no request gives up.
  rig.t.refreshActive = rig.t.requestTimeout = outOfReach;
  rig.run();
  ASSERT_TRUE(waitFor([&] { return commands(rig.sim, "GetControllerValueWithControllerID").size() >= 31; }, 10s));
  rig.sim.stop();  // freeze the log
  auto all = names(rig.sim.received());
  std::vector<std::string> want = {"SetClientName(Orvek Trassenblick)", "DisableMessageLengthHeader()", "GetLocoName()",
                                   "GetControllerList()"};
  auto ask = [](int id) { return "GetControllerValueWithControllerID(" + std::to_string(id) + ";0)"; };
  for (int cycle = 0; cycle < 5; ++cycle) {
    for (int id : {400, 401, 405, 403, 6}) want.push_back(ask(id));
    if (cycle % 4 == 0)
      for (int id : {406, 407, 408}) want.push_back(ask(id));
  }
  all.resize(want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(all[i], want[i]) << "command " << i;
  State s = Rig::snapshot();
  ASSERT_TRUE(s.Lat && s.Lon && s.Speed && s.GameTime);
  EXPECT_FALSE(s.Gradient);  // pull mode never asks for 404
  EXPECT_EQ(Rig::bookSnapshot().speedID, 6);
  EXPECT_DOUBLE_EQ(Rig::bookSnapshot().speedFactor, 1.609344);
  EXPECT_EQ(commands(rig.sim, "StartPolling").size(), 0u);
}

TEST(Session, PullCyclesArePacedWithATwentyMillisecondFloor) {
  Rig rig(regular(), "pull", 50);  // a cycle takes longer than the interval
  // Six cycles take over a second, longer on a busy machine: a locomotive
  // refresh between two of them would leave one uncounted.
  rig.t.refreshActive = outOfReach;
  SentCommands sent;
  rig.run();
  ASSERT_TRUE(waitFor([&] { return sent.commands("GetControllerValueWithControllerID(400;0)").size() >= 6; }, 10s));
  // The first value request of a cycle follows the last one of the previous
  // cycle after the 25 ms command gap plus at least the 20 ms floor.
  auto all = sent.commands();
  size_t cycles = 0;
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].command == "GetControllerValueWithControllerID(400;0)" &&
        all[i - 1].command.starts_with("GetControllerValueWithControllerID")) {
      ++cycles;
      EXPECT_GE(all[i].at - all[i - 1].at, 25ms + 20ms) << "Zyklus " << cycles;
    }
  }
  EXPECT_GE(cycles, 5u);
}

TEST(Session, DroppedConnectionKeepsTheValuesAndReconnectsAfterThePause) {
  Rig rig(regular());
  linktest::FrameCounter frames;
  rig.run();
  ASSERT_TRUE(waitFor([&] { return Rig::snapshot().Lat.has_value(); }, 5s));
  auto before = Rig::snapshot();
  rig.sim.setLoco(std::nullopt);
  int64_t dropped = nowMs();
  rig.sim.dropClient();
  ASSERT_TRUE(waitFor([&] { return Rig::snapshot().Tsc == "disconnected"; }, 3s));
  State s = Rig::snapshot();
  EXPECT_TRUE(s.Lat && s.Lon && s.Speed && s.Heading && s.Tunnel && s.GameTime && s.Loco);
  EXPECT_EQ(Rig::bookSnapshot().pollStart, 0);
  EXPECT_EQ(Rig::bookSnapshot().lastPos, 0);
  ASSERT_TRUE(waitFor([&] { return rig.sim.accepted() >= 2; }, 5s));
  EXPECT_GE(nowMs() - dropped, rig.t.reconnectPause);
  ASSERT_TRUE(waitFor([&] { return Rig::snapshot().Tsc == "connected"; }, 3s));
  EXPECT_EQ(rig.log.count("Verbunden."), 2u);
  // The stream saw every change of the connection state.
  std::vector<std::string> tsc;
  for (auto& f : frames.take()) {
    for (const char* v : {"connecting", "connected", "disconnected"})
      if (f.find(std::string("\"tsc\":\"") + v + "\"") != std::string::npos && (tsc.empty() || tsc.back() != v))
        tsc.push_back(v);
  }
  std::vector<std::string> want = {"connecting", "connected", "disconnected", "connecting", "connected"};
  EXPECT_EQ(tsc, want);
}

TEST(Session, LeavingTheDrivingModeStopsPollingOnce) {
  Rig rig(regular());
  SentCommands sent;
  rig.run();
  ASSERT_TRUE(waitFor([&] { return Rig::snapshot().Lat.has_value(); }, 5s));
  rig.sim.setLoco("", false);  // the game went to the menu without a notice
  ASSERT_TRUE(waitFor([&] { return !Rig::snapshot().Loco.has_value(); }, 5s));
  const auto left = SentCommands::Clock::now();
  auto asksSinceLeft = [&] {
    auto asks = sent.commands("GetLocoName");
    std::erase_if(asks, [&](const SentCommands::Sent& r) { return r.at < left; });
    return asks;
  };
  ASSERT_TRUE(waitFor([&] { return asksSinceLeft().size() >= 3; }, 10s));
  EXPECT_EQ(sent.count("Keine Lok mehr aktiv (Menü oder Ladebildschirm)."), 1u);
  EXPECT_EQ(sent.commands("StopPolling").size(), 1u);
  // Without a locomotive it asks at the idle pace, not the active one.
  auto asks = asksSinceLeft();
  for (size_t i = 1; i < asks.size(); ++i) {
    EXPECT_GE(msBetween(asks[i - 1], asks[i]), rig.t.refreshIdle);
    EXPECT_LT(msBetween(asks[i - 1], asks[i]), rig.t.refreshActive);
  }
  // Back in the game: the locomotive is found and polling starts again.
  rig.sim.setLoco(std::nullopt, false);
  ASSERT_TRUE(waitFor([&] { return commands(rig.sim, "StartPolling").size() >= 2; }, 5s));
}

// Each case's lines are checked from the moment the state they describe is
// reached: a busy machine may delay the locomotive's name or the first values
// past the first line, which then still tells the state before. Without
// positions, polling is never restarted or given up here, so none comes by
// pull polling either.
TEST(Session, StatusLines) {
  struct Case {
    const char* name;
    std::optional<std::string> loco;
    bool noPosition;
    std::function<bool(const State&)> reached;
    std::regex want;
  } cases[] = {
      {"no locomotive", "", false, [](const State&) { return true; },
       std::regex("Warte auf Fahrmodus im Spiel \\.\\.\\.")},
      {"no positions yet", std::nullopt, true, [](const State& s) { return s.Loco.has_value(); },
       std::regex("Noch keine Positionsdaten\\. Für Details mit --debug starten\\.")},
      {"position and speed", std::nullopt, false, [](const State& s) { return s.Loco && s.Lat && s.Lon && s.Speed; },
       std::regex("Position 50\\.\\d{5}, [67]\\.\\d{5} · \\d+ km/h · Modus push")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tscsim::Options o = regular();
    o.faults.noPosition = c.noPosition;
    Rig rig(o);
    rig.t.pushWatch = outOfReach;
    rig.sim.setLoco(c.loco);
    int64_t start = nowMs();
    rig.run();
    auto status = [&] {
      std::vector<std::string> out;
      for (auto& l : rig.log.lines())
        if (l.starts_with("Warte") || l.starts_with("Noch keine") || l.starts_with("Position")) out.push_back(l);
      return out;
    };
    // A status line is written under the state's lock, so every line written
    // before the state shows is in the log once it shows.
    ASSERT_TRUE(waitFor([&] { return c.reached(Rig::snapshot()); }, 5s));
    const size_t before = status().size();
    std::vector<std::string> lines;
    ASSERT_TRUE(waitFor(
        [&] {
          lines = status();
          return lines.size() >= std::max<size_t>(2, before + 1);
        },
        5s));
    // The first comes about three tenths of the period in, then one per period.
    int64_t took = nowMs() - start;
    EXPECT_GE(took, rig.t.firstStatus + rig.t.statusEvery);
    for (size_t i = before; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], c.want)) << lines[i];
  }
}

TEST(Session, NoTsConductorListening) {
  linktest::resetState();
  linktest::LogCapture log;
  linktest::FrameCounter frames;
  // A port nobody listens on: take a free one and close it again.
  int port;
  {
    tscsim::Options o;
    o.port = 0;
    o.quiet = true;
    tscsim::Server probe(o);
    port = *probe.start();
  }
  settings.host = "127.0.0.1";
  settings.port = port;
  Timing t = Timing{}.scaled(10);
  std::atomic<bool> stop{false};
  std::thread loop([&] { runConnections(t, stop); });
  ASSERT_TRUE(waitFor([&] { return log.lines().size() >= 6; }, 5s));
  stop = true;
  loop.join();
  settings = Settings{};
  auto lines = log.lines();
  for (size_t i = 0; i + 1 < 6; i += 2) {
    EXPECT_EQ(lines[i], format("Verbinde mit TSConductor 127.0.0.1:%d ...", port));
    EXPECT_TRUE(lines[i + 1].starts_with("TCP-Fehler: ")) << lines[i + 1];
  }
  auto got = frames.take();
  ASSERT_GE(got.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NE(got[i].find(i % 2 == 0 ? "\"tsc\":\"connecting\"" : "\"tsc\":\"disconnected\""), std::string::npos)
        << got[i];
}

// A failure inside one of the link's tasks (here the publisher throwing once,
// as broadcast could without memory) ends that connection only: it is logged
// as a TCP error and the loop connects again and takes up the values.
TEST(Session, FailureInATaskEndsOnlyItsConnection) {
  struct Case {
    const char* name;
    bool inLoopTask;  // else in the reader task, while a polling message is handled
  } cases[] = {{"connection loop", true}, {"reader task", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(regular());
    std::atomic<bool> thrown{false};
    rig.run();
    const std::thread::id loopTask = rig.loop.get_id();
    setStatePublisher([&] {
      {
        std::lock_guard lock(stateMu);
        if (state.Tsc != "connected" || (!c.inLoopTask && !state.Lat)) return;
      }
      if ((std::this_thread::get_id() == loopTask) != c.inLoopTask || thrown.exchange(true)) return;
      throw std::runtime_error("Testfehler");
    });
    struct Unset {
      ~Unset() { setStatePublisher({}); }
    } unset;
    ASSERT_TRUE(waitFor([&] { return rig.log.has("TCP-Fehler: Testfehler"); }, 5s));
    ASSERT_TRUE(waitFor([&] { return rig.sim.accepted() >= 2; }, 5s));
    int64_t back = nowMs();
    ASSERT_TRUE(waitFor([&] { return Rig::snapshot().Tsc == "connected" && Rig::snapshot().LastData > back; }, 5s));
    EXPECT_EQ(rig.log.count("TCP-Fehler: Testfehler"), 1u);
  }
}

// Every misbehaviour of the stand-in in turn: the relay keeps its session (or
// gets a new one) and takes up the values again once the stand-in behaves.
TEST(Session, SurvivesEveryMisbehaviour) {
  Rig rig;  // irregular framing throughout
  rig.run();
  ASSERT_TRUE(waitFor([&] { return Rig::snapshot().Lat.has_value(); }, 5s));
  struct Case {
    const char* name;
    tscsim::Faults f;
  } cases[] = {
      {"stray text", {.stray = true}},
      {"object that never closes", {.unclosed = true}},
      {"no answers", {.mute = true}},
      {"dropping the connection", {.dropEveryMs = 400}},
      {"all at once", {.mute = true, .dropEveryMs = 700, .stray = true, .unclosed = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.sim.setFaults(c.f);
    std::this_thread::sleep_for(2500ms);
    rig.sim.setFaults({});
    int64_t since = nowMs();
    EXPECT_TRUE(waitFor([&] { return Rig::snapshot().LastData > since && Rig::snapshot().Tsc == "connected"; }, 10s));
  }
}

}  // namespace
}  // namespace simlink

#endif
