// Message interpretation: which message answers a request, what is logged,
// and what the polling messages change in the live state.
#include "link/interpret.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "console/clock.h"
#include "link/conn.h"
#include "link/framer.h"
#include "link/session.h"
#include "link_test_util.h"

namespace simlink {
namespace {

using namespace std::chrono_literals;

// A connection whose writes go nowhere; only its requests matter here.
struct Link {
  // Atomic because the thread started in withPending raises it through request while the test
  // thread polls it.
  std::atomic<int> writes{0};
  conn c{[this](std::string_view) {
           ++writes;
           return true;
         },
         [] {}};

  // Runs `msg` through onMessage while a locomotive-name request waits, and
  // returns what the request got; the empty text and false when the message
  // left it waiting (a name offered afterwards then answers it instead).
  result withPending(const std::string& msg) {
    // Read before the request starts, so its write cannot slip in between and leave the wait loop
    // looking for a change that has already happened.
    int before = writes;
    // request returns only once it has a result, so it runs on a second thread and leaves this one
    // free to deliver the message.
    auto f = std::async(std::launch::async, [this] { return c.request("GetLocoName()", isLocoName); });
    // The limit keeps a request that never writes from hanging here. Seeing the write first
    // matters: a message delivered earlier would find no request waiting and be treated as
    // unassigned.
    auto until = std::chrono::steady_clock::now() + 2s;
    while (writes == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    onMessage(c, msg);
    // Carries the same ".:." separator as the locomotive names in the tables but matches none of
    // them, so getting it back proves that msg did not answer the request.
    static const std::string still = "noch.:.wartend";
    c.resolve(still, false);
    // Joins the request's thread too. Without the resolve just before, a message that answers
    // nothing would leave this waiting on the request.
    result r = f.get();
    return r.msg == still ? result{} : r;
  }
};

// One message and its expected effects. wantMsg and wantOk are compared only when pending is true;
// the other rows leave them empty and false as mere fillers.
struct KindCase {
  const char* name;
  std::string msg;
  bool pending;         // a locomotive-name request waits
  std::string wantMsg;  // what that request gets
  bool wantOk;
  std::vector<std::string> logs;  // exact log lines
  bool locoChange;
};

// "DB.:.BR 218" stands here both with and without a waiting request, so only the pending flag
// decides between answer and hint. The endings vary in case (<ERR> and <err>, <MSG> and <Msg>)
// because the match must not depend on it. An error still ends the request, with ok false and its
// full text, and is then not logged.
const KindCase kKinds[] = {
    {"acknowledgement never answers", "", true, "", false, {}, false},
    {"loco name answers", "DB.:.BR 218", true, "DB.:.BR 218", true, {}, false},
    {"unassigned message is a hint",
     "DB.:.BR 218",
     false,
     "",
     false,
     {"[Hinweis] Nicht zugeordnete Nachricht: \"DB.:.BR 218\""},
     false},
    {"message the test refuses is a hint",
     "400::5",
     true,
     "",
     false,
     {"[Hinweis] Nicht zugeordnete Nachricht: \"400::5\""},
     false},
    {"error answers the request", "Unbekannter Befehl<ERR>", true, "Unbekannter Befehl<ERR>", false, {}, false},
    {"error without a request is logged",
     "Unbekannter Befehl<err>",
     false,
     "",
     false,
     {"TSConductor-Fehler: Unbekannter Befehl<err>"},
     false},
    {"locomotive change notice",
     "1;Lok gewechselt<MSG>",
     true,
     "",
     false,
     {"Lok gewechselt – warte auf die neue Lok und starte das Polling neu."},
     true},
    {"other notice is quiet", "2;Irgendwas<Msg>", true, "", false, {}, false},
    {"polling message never answers", R"({"controller":[]})", true, "", false, {}, false},
};

TEST(Interpret, MessageKinds) {
  for (const auto& tc : kKinds) {
    SCOPED_TRACE(tc.name);
    linktest::resetState();
    {
      // Held only for this block, so the message handling below can take stateMu itself.
      std::lock_guard lock(stateMu);
      // Any value other than 0 would do. A locomotive change must set it to 0 and every other kind
      // must leave it, so the check at the end can tell the two apart.
      book.pollStart = 1234;
    }
    linktest::LogCapture log;
    Link l;
    if (tc.pending) {
      result r = l.withPending(tc.msg);
      EXPECT_EQ(r.msg, tc.wantMsg);
      EXPECT_EQ(r.ok, tc.wantOk);
    } else {
      onMessage(l.c, tc.msg);
    }
    // Compares the whole list, so a surplus line or a different order fails as well as a missing
    // one.
    EXPECT_EQ(log.lines(), tc.logs);
    std::lock_guard lock(stateMu);
    EXPECT_EQ(book.locoChangedAt != 0, tc.locoChange);
    EXPECT_EQ(book.pollStart, tc.locoChange ? 0 : 1234);
  }
}

// The whole way of an answer: the request through the connection, and
// TSConductor's reply, written only once the command has arrived, through the
// framer. Stray text received before the command left is a message of its
// own and never the front of the locomotive name.
TEST(Interpret, StrayTextBeforeARequestStaysOutOfTheLocomotiveName) {
  // wantLoco is empty for the row whose reply is an error: the name stays unset and no "Lok:" line
  // appears. The row with control characters expects no hint, so that stray text must vanish
  // without a trace.
  struct Case {
    const char* name;
    std::string stray, reply;
    std::optional<std::string> wantLoco;
    std::vector<std::string> logs;
  } cases[] = {
      {"text",
       "Hallo Welt",
       "DB.:.BR 218<END>",
       "DB.:.BR 218",
       {"[Hinweis] Nicht zugeordnete Nachricht: \"Hallo Welt\"", "Lok: DB.:.BR 218"}},
      {"brackets",
       "}]",
       "DB.:.BR 218<END>",
       "DB.:.BR 218",
       {"[Hinweis] Nicht zugeordnete Nachricht: \"}]\"", "Lok: DB.:.BR 218"}},
      {"control characters and a header", "\x01\x02#99;", "DB.:.BR 218<END>", "DB.:.BR 218", {"Lok: DB.:.BR 218"}},
      {"text, and no locomotive",
       "Hallo Welt",
       "Keine Lok aktiv<ERR>",
       std::nullopt,
       {"[Hinweis] Nicht zugeordnete Nachricht: \"Hallo Welt\""}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    linktest::resetState();
    linktest::LogCapture log;
    // The connection's writer needs the framer and the framer's callback needs the connection. The
    // pointer breaks this circle; it is set before the first command can leave.
    framer* f = nullptr;
    conn c{[&](std::string_view bytes) {
             // The reply is pushed from inside the write, so it arrives on the calling thread
             // while the command is still being sent. That makes the test work without a second
             // thread or any waiting. The comparison also pins the exact bytes of the command,
             // including its <END>.
             if (bytes == "GetLocoName()<END>") f->push(tc.reply);
             return true;
           },
           [] {}};
    framer fr([&c](const std::string& m) { onMessage(c, m); }, 3600 * 1000);
    f = &fr;
    // Ends whatever the framer still holds before a command leaves. Without it "Hallo Welt" and
    // the reply would run together into the name "Hallo WeltDB.:.BR 218".
    c.beforeCommand([&fr] { fr.cut(); });
    // The stray text has no <END>, and it must come after the hook is set and before the request,
    // or the cut would have nothing to separate.
    fr.push(tc.stray);
    refreshLoco(c);
    {
      std::lock_guard lock(stateMu);
      EXPECT_EQ(state.Loco, tc.wantLoco);
    }
    EXPECT_EQ(log.lines(), tc.logs);
  }
}

// Every row starts from speedometer id 3 with factor 1.609344, so a row expecting these values
// says that the message left the earlier choice alone. An empty hint means that nothing at all may
// be logged.
struct PollCase {
  const char* name;
  std::string msg;
  std::vector<std::string> want;  // pieces of the state JSON afterwards
  int speedID;                    // afterwards
  double speedFactor;             // afterwards
  bool published;                 // one broadcast and LastData set
  std::string hint;               // exact hint line, if any
};

// Speeds are the absolute value times the factor: -30 mph gives 30 * 1.609344 = 48.28032, and 20
// from id 3 gives 32.18688. Names without a speedometer set the id to -1 but keep the factor.
// Tunnel turns true from 0.5 on. Some pieces reach into the next member or end in a comma, so that
// "lat":1, cannot match a longer number such as 1.5.
const PollCase kPolls[] = {
    {"array of controllers",
     R"({"controller":[{"id":400,"name":"Latitude","current":50.5},{"id":401,"name":"Longitude","current":8.25},{"id":12,"name":"SpeedometerKPH","current":80}]})",
     {R"("lat":50.5,"lon":8.25)", R"("speed":80)"},
     12,
     1.0,
     true,
     ""},
    {"one object instead of an array",
     R"({"controller":{"id":400,"current":50.5}})",
     {R"("lat":50.5,"lon":null)"},
     3,
     1.609344,
     true,
     ""},
    {"keys in any case", R"({"CONTROLLER":[{"ID":405,"Current":1.5}]})", {R"("heading":1.5)"}, 3, 1.609344, true, ""},
    {"bare empty list", R"({"controller": ]})", {R"("lat":null)"}, 3, 1.609344, false, ""},
    {"id as text with blanks", R"({"controller":[{"id":" 401 ","current":7}]})", {R"("lon":7)"}, 3, 1.609344, true, ""},
    {"id with a fraction or none is ignored",
     R"({"controller":[{"id":400.5,"current":1},{"current":2},{"id":-1,"current":3},{"id":"x","current":4}]})",
     {R"("lat":null,"lon":null)"},
     3,
     1.609344,
     false,
     ""},
    {"id written as a whole float",
     R"({"controller":[{"id":400.0,"current":1}]})",
     {R"("lat":1,)"},
     3,
     1.609344,
     true,
     ""},
    {"decimal comma", R"({"controller":[{"id":400,"current":"50,125"}]})", {R"("lat":50.125)"}, 3, 1.609344, true, ""},
    {"tunnel true is not a number",
     R"({"controller":[{"id":403,"current":true}]})",
     {R"("tunnel":null)"},
     3,
     1.609344,
     false,
     ""},
    {"tunnel 1 and gradient",
     R"({"controller":[{"id":403,"current":1},{"id":404,"current":-0.012}]})",
     {R"("gradient":-0.012,"tunnel":true)"},
     3,
     1.609344,
     true,
     ""},
    {"tunnel 0.4", R"({"controller":[{"id":403,"current":0.4}]})", {R"("tunnel":false)"}, 3, 1.609344, true, ""},
    {"tunnel 0.5", R"({"controller":[{"id":403,"current":"0.5"}]})", {R"("tunnel":true)"}, 3, 1.609344, true, ""},
    {"preferred speedometer wins wherever it stands",
     R"({"controller":[{"id":7,"name":"SpeedometerMPH","current":10},{"id":9,"name":" tachokmh ","current":-55}]})",
     {R"("speed":55)"},
     9,
     1.0,
     true,
     ""},
    {"reverse travel in mph",
     R"({"controller":[{"id":7,"name":"SpeedometerMPH","current":-30}]})",
     {R"("speed":48.28032)"},
     7,
     1.609344,
     true,
     ""},
    {"names without a speedometer clear the choice",
     R"({"controller":[{"id":3,"name":"Regulator","current":0.5}]})",
     {R"("speed":null)"},
     -1,
     1.609344,
     true,
     ""},
    {"speedometer value without names uses the last choice",
     R"({"controller":[{"id":3,"current":20}]})",
     {R"("speed":32.18688)"},
     3,
     1.609344,
     true,
     ""},
    {"402 may be the speedometer",
     R"({"controller":[{"id":402,"name":"TachoKmh","current":12}]})",
     {R"("speed":12)"},
     402,
     1.0,
     true,
     ""},
    {"a fixed id named like a speedometer stays what it is",
     R"({"controller":[{"id":400,"name":"TachoKmh","current":50}]})",
     {R"("lat":50,)", R"("speed":null)"},
     400,
     1.0,
     true,
     ""},
    {"game clock, fraction dropped",
     R"({"controller":[{"id":406,"current":14},{"id":407,"current":5},{"id":408,"current":9.7}]})",
     {R"("gameTime":"14:05:09")"},
     3,
     1.609344,
     true,
     ""},
    {"game clock incomplete",
     R"({"controller":[{"id":406,"current":14},{"id":407,"current":5}]})",
     {R"("gameTime":null)"},
     3,
     1.609344,
     true,
     ""},
    {"too small to hold reads as zero, negative zero included",
     R"({"controller":[{"id":405,"current":"-1e-400"},{"id":404,"current":"1e-400"}]})",
     {R"("heading":-0,"gradient":0,)"},
     3,
     1.609344,
     true,
     ""},
    {"infinity and not-a-number are dropped",
     R"({"controller":[{"id":400,"current":"inf"},{"id":401,"current":"NaN"},{"id":405,"current":"1e999"}]})",
     {R"("lat":null,"lon":null,"heading":null)"},
     3,
     1.609344,
     false,
     ""},
    {"elements that are not objects are skipped",
     R"({"controller":[5,"x",null,{"id":405,"current":2}]})",
     {R"("heading":2)"},
     3,
     1.609344,
     true,
     ""},
    {"not JSON",
     R"({"controller":[{"id":400,"current":)",
     {R"("lat":null)"},
     3,
     1.609344,
     false,
     R"([Hinweis] JSON nicht lesbar: "{\"controller\":[{\"id\":400,\"current\":")"},
    {"text after the object",
     R"({"controller":[]} x)",
     {},
     3,
     1.609344,
     false,
     R"([Hinweis] JSON nicht lesbar: "{\"controller\":[]} x")"},
    {"no controller member", R"({"other":[{"id":400,"current":1}]})", {R"("lat":null)"}, 3, 1.609344, false, ""},
};

TEST(Interpret, PollingMessages) {
  for (const auto& tc : kPolls) {
    SCOPED_TRACE(tc.name);
    linktest::resetState();
    {
      std::lock_guard lock(stateMu);
      book.speedID = 3;  // an earlier choice: id 3 in mph
      book.speedFactor = 1.609344;
    }
    linktest::LogCapture log;
    linktest::FrameCounter frames;
    // Taken before the call, so lastPoll can be compared with "not earlier" even if both fall in
    // the same millisecond.
    int64_t before = nowMs();
    handlePoll(tc.msg);
    std::string json;
    {
      std::lock_guard lock(stateMu);
      // Rendered under the same lock as the checks beside it, so text and bookkeeping show one
      // moment; the text is then searched after the lock is released.
      json = toJSON(state);
      EXPECT_EQ(book.speedID, tc.speedID);
      EXPECT_DOUBLE_EQ(book.speedFactor, tc.speedFactor);
      EXPECT_GE(book.lastPoll, before);  // counted as arrived, readable or not
      EXPECT_EQ(state.LastData != 0, tc.published);
    }
    for (const auto& piece : tc.want) EXPECT_NE(json.find(piece), std::string::npos) << json << "\nlacks " << piece;
    // The pieces above are only substrings, so this makes sure that the whole text is still
    // well-formed JSON.
    EXPECT_TRUE(nlohmann::json::accept(json)) << json;
    // One frame per message, not per value: the first row changes latitude, longitude and speed
    // and still publishes once.
    EXPECT_EQ(frames.take().size(), tc.published ? 1u : 0u);
    EXPECT_EQ(log.lines(), tc.hint.empty() ? std::vector<std::string>{} : std::vector<std::string>{tc.hint});
  }
}

// A polling message's values and their time are taken over in one step: a
// reader that takes the state's lock whenever it is free (as "/state" does)
// never finds the latitude of one message beside the longitude or speed of
// another, nor values without their time. Message i carries latitude i,
// longitude i + 100 and speed i; they come for half a second while the reader
// looks.
TEST(Interpret, PollingMessageIsTakenOverWhole) {
  linktest::resetState();
  {
    std::lock_guard lock(stateMu);
    book.speedID = 2;
    book.speedFactor = 1;
  }
  std::atomic<bool> started{false}, done{false};
  std::atomic<int64_t> looks{0};
  std::optional<std::string> torn;  // the first state found torn
  std::thread reader([&] {
    started = true;
    while (!done) {
      if (!stateMu.try_lock()) continue;
      if (state.Lat) {
        ++looks;
        const bool whole = state.Lon == *state.Lat + 100 && state.Speed == *state.Lat && state.LastData != 0;
        if (!whole && !torn) torn = toJSON(state);
      }
      stateMu.unlock();
    }
  });
  while (!started) std::this_thread::yield();
  const auto until = std::chrono::steady_clock::now() + 500ms;
  for (int i = 1; std::chrono::steady_clock::now() < until; ++i)
    handlePoll(format(R"({"controller":[{"id":400,"current":%d},{"id":401,"current":%d},{"id":2,"current":%d}]})", i,
                      i + 100, i));
  done = true;
  reader.join();
  EXPECT_GT(looks, 0);  // the reader did look while the messages came
  EXPECT_FALSE(torn) << *torn;
}

TEST(Interpret, GameTimeFollowsEveryClockValue) {
  linktest::resetState();
  applyValue(406, 23);
  applyValue(407, 59);
  // Hour and minute alone give no time; it appears only once the second has arrived too.
  EXPECT_FALSE(state.GameTime);
  // The fraction is cut off, not rounded, since 59.99 would otherwise become second 60.
  applyValue(408, 59.99);
  EXPECT_EQ(state.GameTime, "23:59:59");
  // Only the hour is sent again. Minute and second are remembered from before, so the time is
  // rebuilt at once as 00:59:59.
  applyValue(406, 0);
  EXPECT_EQ(state.GameTime, "00:59:59");
  applyValue(400, 1);  // other ids leave it alone
  EXPECT_EQ(state.GameTime, "00:59:59");
}

TEST(Interpret, Numbers) {
  // An empty want means that the text is refused. The range is judged by the value, not by the
  // exponent alone: "0.01e310" is 1e308 and fits, while "1234e306" is 1.234e309 and does not. At
  // the lower end "2e-324" lies below half of the smallest double, about 4.94e-324, and so becomes
  // 0. The exponents of twenty nines do not even fit a 64-bit integer, yet must still give 0 or a
  // refusal.
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"50.5", 50.5},
      {"50,5", 50.5},
      {" -8,25 ", -8.25},
      {"+3", 3},
      {"1e3", 1000},
      {"1,5e2", 150},
      {".5", 0.5},
      {"5.", 5},
      {"1,2,3", {}},
      {"", {}},
      {" ", {}},
      {"abc", {}},
      {"5 km/h", {}},
      {"inf", {}},
      {"-Infinity", {}},
      {"nan", {}},
      {"1e400", {}},
      {"0x10", {}},
      {"+-1", {}},
      {"true", {}},
      // Any Unicode white space around the number (ISO 8859-1 gives U+0085
      // and the no-break space U+00A0), but not inside it.
      {"\u00a050,5\u0085", 50.5},
      {"\u3000-1\u2007", -1},
      {"5\u00a00", {}},
      // Only a value too large is out of range; one too small to hold is 0.
      {"1e-400", 0},
      {"+1e-400", 0},
      {"1,5e-400", 0},
      {"0.0001e-320", 0},
      {"123e-326", 0},
      {"2e-324", 0},
      {"1e-99999999999999999999", 0},
      {"1e-310", 1e-310},
      {"4.9e-324", 4.9e-324},
      {"0.01e310", 1e308},
      {"-1e400", {}},
      {"1e309", {}},
      {"1234e306", {}},
      {"0.001e312", {}},
      {"1e99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.text), c.want) << "\"" << c.text << "\"";
  // A negative value too small to hold keeps its sign.
  for (const char* text : {"-1e-400", "-0,5e-330"}) {
    auto x = num(text);
    // Stops here if the text was refused, because the next lines dereference the value.
    ASSERT_TRUE(x) << text;
    EXPECT_EQ(*x, 0) << text;
    // Needed besides the comparison with 0, as -0.0 == 0 holds and would hide a lost sign.
    EXPECT_TRUE(std::signbit(*x)) << text;
  }
}

TEST(Interpret, DebugLines) {
  linktest::resetState();
  linktest::LogCapture log;
  Link l;
  setDebugLogging(true);
  // Longer than the 160 characters a debug line shows: the "<<" line is cut and gets " ...", while
  // the hint quotes all 200.
  std::string longMsg(200, 'x');
  onMessage(l.c, "");
  onMessage(l.c, "2;Hallo<MSG>");
  onMessage(l.c, longMsg);
  // Called directly and not through onMessage, so no "<<" line belongs to it. The second call
  // finds the same speedometer and must log it again, as the line is written per message and not
  // per change.
  handlePoll(R"({"controller":[{"id":9,"name":"TachoKmh","current":1}]})");
  handlePoll(R"({"controller":[{"id":9,"name":"TachoKmh","current":2}]})");
  // The switch is global and outlives this test, so it is turned off before the comparison.
  setDebugLogging(false);
  std::vector<std::string> want = {
      "[debug] << (Quittung)",
      "[debug] << 2;Hallo<MSG>",
      "[debug] Info: 2;Hallo<MSG>",
      "[debug] << " + std::string(160, 'x') + " ...",
      "[Hinweis] Nicht zugeordnete Nachricht: \"" + longMsg + "\"",
      "[debug] Tacho-Controller: TachoKmh ID 9",
      "[debug] Tacho-Controller: TachoKmh ID 9",
  };
  EXPECT_EQ(log.lines(), want);
}

}  // namespace
}  // namespace simlink
