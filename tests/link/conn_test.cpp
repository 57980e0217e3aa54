// The connection object: the wire encoding, command pacing, and requests that
// wait for their one answer.
#include "link/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "link/text.h"
#include "link_test_util.h"

namespace simlink {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Text goes out as one byte per character, with a single "?" for a character above U+00FF and for
// each broken sequence in the table. C0 A4 would be 0x24, "$", in an overlong form, and still
// gives "?".
TEST(Wire, Latin1Encoding) {
  struct Case {
    std::string text, bytes;
  } cases[] = {
      {"GetLocoName()", "GetLocoName()"},
      {"Köln", "K\xF6ln"},
      {"ä", "\xE4"},
      {"ÿ", "\xFF"},
      {"€", "?"},         // above U+00FF
      {"a😀b", "a?b"},     // four-byte sequence, one character
      {"\xC3", "?"},      // cut-off sequence
      {"\xC0\xA4", "?"},  // overlong form of "$"
  };
  for (const auto& c : cases) EXPECT_EQ(latin1Encode(c.text), c.bytes) << c.text;
  // Here the bytes are the starting point: each of the 256 values must survive decoding to UTF-8
  // and encoding back. Byte 0x80 decodes to U+0080, the two bytes C2 80, and not to a printable
  // sign.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(latin1Encode(latin1Decode(all)), all);
  EXPECT_EQ(latin1Decode("K\xF6ln\x80"), "Köln\xC2\x80");
}

// No text in the table passes more than one of the three tests. "A.:.B" alone would pass as a
// locomotive name, but a brace or a "<MSG>" after it rules that out. "12::1e5" and "::5" fail as
// value replies and count as controller lists instead.
TEST(Wire, AcceptTests) {
  struct Case {
    std::string text;
    bool loco, list, value;
  } cases[] = {
      {"DB.:.BR 218.:.Köln", true, false, false},
      {"BR 218", false, false, false},
      {"A.:.B{\"x\":1}", false, false, false},
      {"A.:.B<MSG>", false, false, false},
      {"Regulator::Reverser::SpeedometerKPH", false, true, false},
      {"400::50.123", false, false, true},
      {"400::-8,5", false, false, true},
      {"12::1e5", false, true, false},  // "e" is not part of a value reply
      {"::5", false, true, false},
      {"400::", false, true, false},
      {"400::5\n", false, true, false},  // "$" means the very end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isLocoName(c.text), c.loco);
    EXPECT_EQ(isControllerList(c.text), c.list);
    EXPECT_EQ(isValueReply(c.text), c.value);
  }
}

// A transport that records every write with its time.
struct FakeWire {
  // Guards the fields below, since commands may be written from several tasks. Tests that read a
  // field directly do so once those tasks have ended.
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> writes;
  bool failWrites = false;
  int shuts = 0;

  // Both callbacks keep a pointer to this object, so it must outlive the connection and must not
  // move. The tests declare the FakeWire first, which destroys it last.
  conn make(Timing t = {}) {
    return conn(
        [this](std::string_view b) {
          std::lock_guard lock(mu);
          // A write that is told to fail is recorded too, so count() gives attempts, not
          // successes.
          writes.emplace_back(Clock::now(), std::string(b));
          return !failWrites;
        },
        [this] {
          std::lock_guard lock(mu);
          ++shuts;
        },
        t);
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& w : writes) out.push_back(w.second);
    return out;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return writes.size();
  }
};

TEST(Conn, SendWritesOneCommandPerWriteInLatin1) {
  FakeWire w;
  conn c = w.make();
  linktest::LogCapture log;
  // A process-wide switch, so it is turned off again before the checks. The log shows the text
  // before encoding and without "<END>".
  setDebugLogging(true);
  c.send("SetClientName(Orvek Trassenblick)");
  c.send("GetLocoName(ä€)");
  setDebugLogging(false);
  EXPECT_EQ(w.texts(), (std::vector<std::string>{"SetClientName(Orvek Trassenblick)<END>", "GetLocoName(\xE4?)<END>"}));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[debug] >> SetClientName(Orvek Trassenblick)", "[debug] >> GetLocoName(ä€)"}));
}

TEST(Conn, CommandsFromTwoTasksLeaveAtLeast25msApart) {
  FakeWire w;
  conn c = w.make();
  auto other = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5; ++i) c.send("StopPolling()");
  });
  for (int i = 0; i < 5; ++i) c.send("GetLocoName()");
  other.get();
  // other.get() has ended the second task, so the list is read without the lock. Ten writes give
  // nine gaps, and the pause must hold across tasks, not just within one.
  ASSERT_EQ(w.writes.size(), 10u);
  for (size_t i = 1; i < w.writes.size(); ++i)
    EXPECT_GE(w.writes[i].first - w.writes[i - 1].first, 25ms) << "between writes " << i - 1 << " and " << i;
}

TEST(Conn, FailedWriteClosesAndLaterCommandsAreDropped) {
  FakeWire w;
  conn c = w.make();
  w.failWrites = true;
  c.send("GetLocoName()");
  EXPECT_TRUE(c.isClosed());
  c.send("StopPolling()");
  c.close();
  // The one write is the failed attempt itself. The failure has already shut the transport, so the
  // explicit close() must not shut it a second time.
  EXPECT_EQ(w.count(), 1u);
  EXPECT_EQ(w.shuts, 1);
}

// Starts a request on its own task and returns once its command is written,
// so the test can answer it.
std::future<result> startRequest(FakeWire& w, conn& c, acceptTest accept) {
  // Counted before the task starts: taken later, the count could already include the command, and
  // the loop below would run to its 2 s limit.
  size_t before = w.count();
  // The connection is captured by reference and must outlive the returned future. Callers offer an
  // answer right after this returns, so request() must be ready for one by the time its command is
  // written.
  auto f = std::async(std::launch::async, [&c, accept] { return c.request("GetLocoName()", accept); });
  auto until = Clock::now() + 2s;
  while (w.count() == before && Clock::now() < until) std::this_thread::sleep_for(1ms);
  return f;
}

TEST(Conn, RequestOutcomes) {
  struct Offer {
    std::string msg;
    bool isError;
    bool taken;
  };
  struct Case {
    const char* name;
    std::vector<Offer> offers;
    result want;
  } cases[] = {
      {"accepted answer", {{"A.:.B", false, true}}, {"A.:.B", true}},
      {"rejected message leaves it waiting for the real answer",
       {{"400::5", false, false}, {"A.:.B", false, true}},
       {"A.:.B", true}},
      {"an error answers whatever the test", {{"Unbekannt<ERR>", true, true}}, {"Unbekannt<ERR>", false}},
      {"only the first answer counts", {{"A.:.B", false, true}, {"C.:.D", false, false}}, {"A.:.B", true}},
      {"no answer within the limit", {{"x", false, false}}, {"", false}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A request that is answered must not run out of time while a busy
    // machine holds the test up; the one that is not must end.
    Timing t;
    t.requestTimeout = tc.want.msg.empty() ? 200 : 60000;
    FakeWire w;
    conn c = w.make(t);
    auto f = startRequest(w, c, isLocoName);
    for (const auto& o : tc.offers) EXPECT_EQ(c.resolve(o.msg, o.isError), o.taken) << o.msg;
    result r = f.get();
    EXPECT_EQ(r.msg, tc.want.msg);
    EXPECT_EQ(r.ok, tc.want.ok);
    // Nothing is pending any more: a late answer is not taken.
    EXPECT_FALSE(c.resolve("E.:.F", false));
    EXPECT_FALSE(c.resolve("late<ERR>", true));
  }
}

TEST(Conn, RequestTimesOutAfterItsLimit) {
  FakeWire w;
  Timing t;
  t.requestTimeout = 200;
  conn c = w.make(t);
  auto start = Clock::now();
  result r = c.request("GetLocoName()", isLocoName);
  auto took = Clock::now() - start;
  EXPECT_EQ(r.msg, "");
  EXPECT_FALSE(r.ok);
  EXPECT_GE(took, 200ms);
  EXPECT_FALSE(c.isClosed());  // a missing answer leaves the connection open
}

// The limit is a minute: ending within seconds can only be the close.
TEST(Conn, CloseEndsAWaitingRequestAtOnce) {
  FakeWire w;
  Timing t;
  t.requestTimeout = 60000;
  conn c = w.make(t);
  auto f = startRequest(w, c, isLocoName);
  auto start = Clock::now();
  c.close();
  result r = f.get();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE(r.ok);
  // A closed connection neither writes nor waits.
  start = Clock::now();
  EXPECT_FALSE(c.request("GetLocoName()", isLocoName).ok);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(w.count(), 1u);
  EXPECT_EQ(w.shuts, 1);
}

TEST(Conn, SecondRequesterWaitsForTheFirst) {
  FakeWire w;
  Timing t;
  t.requestTimeout = 60000;  // both are answered; a held-up test must not see them give up
  conn c = w.make(t);
  auto first = startRequest(w, c, isLocoName);
  auto second = std::async(std::launch::async, [&] { return c.request("GetControllerList()", isControllerList); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.count(), 1u);  // the second command is not sent while the first waits
  // The list would satisfy the second request, but only the first is pending.
  EXPECT_FALSE(c.resolve("A::B", false));
  EXPECT_TRUE(c.resolve("A.:.B", false));
  EXPECT_EQ(first.get().msg, "A.:.B");
  auto until = Clock::now() + 2s;
  while (w.count() < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(c.resolve("A::B", false));
  EXPECT_EQ(second.get().msg, "A::B");
}

}  // namespace
}  // namespace simlink
