// The framer: byte streams from TSConductor, cut at the boundaries that matter,
// and the messages they must give.
#include "link/framer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/text.h"
#include "link_test_util.h"

namespace simlink {
namespace {

using Msgs = std::vector<std::string>;

// Collects what a framer hands on. The idle timer is set far out so that only
// an explicit flush() delivers unterminated text.
struct Collector {
  std::mutex mu;
  Msgs got;
  framer f{[this](const std::string& m) {
             std::lock_guard lock(mu);
             got.push_back(m);
           },
           3600 * 1000};
  Msgs take() {
    std::lock_guard lock(mu);
    Msgs out;
    out.swap(got);
    return out;
  }
};

const std::string kPoll = R"({"controller":[{"id":400,"name":"Latitude","current":50.1}]})";
const std::string kPoll2 = R"({"Controller":{"ID":"401","current":"8,5"}})";
const std::string kBomLatin1 = latin1Decode("\xEF\xBB\xBF");

struct StreamCase {
  const char* name;
  std::vector<std::string> reads;  // pushed one after another
  Msgs want;                       // delivered by the pushes
  Msgs wantOnFlush;                // delivered by a flush afterwards (silence)
  bool anySplit;                   // cutting the stream anywhere gives the same messages
};

const StreamCase kStreams[] = {
    {"acknowledgement alone", {"<END>"}, {""}, {}, true},
    {"value reply", {"400::50.123<END>"}, {"400::50.123"}, {}, true},
    {"polling object over three reads",
     {R"({"controller":[{"id":400,)", R"("current":50.1}])", "}"},
     {R"({"controller":[{"id":400,"current":50.1}]})"},
     {},
     true},
    {"object, CR LF, then END is one message", {kPoll + "\r\n<END>"}, {kPoll}, {}, false},
    {"object, seven blanks, END", {kPoll + "       <END>"}, {kPoll}, {}, false},
    {"object, eight blanks, END gives an acknowledgement too", {kPoll + "        <END>"}, {kPoll, ""}, {}, false},
    {"object whose END is still to come", {kPoll, "\r\n<END>"}, {kPoll, ""}, {}, false},
    {"two objects back to back", {kPoll + kPoll2}, {kPoll, kPoll2}, {}, true},
    {"notice at its marker", {"1;Lok gewechselt<MSG>"}, {"1;Lok gewechselt<MSG>"}, {}, true},
    {"marker in lower case", {"irgendwas<msg>"}, {"irgendwas<msg>"}, {}, true},
    {"END after a marker is consumed with it", {"Fehler<ERR><END>400::1<END>"}, {"Fehler<ERR>", "400::1"}, {}, false},
    {"text without terminator waits for silence", {"ohne Ende"}, {}, {"ohne Ende"}, true},
    {"text then object in one reply", {"A.:.B" + kPoll + "<END>"}, {"A.:.B", kPoll}, {}, true},
    {"empty controller list repaired", {R"({"controller" : ]}<END>)"}, {R"({"controller":[]})"}, {}, false},
    {"empty controller list, any case", {"{\"CONTROLLER\"\t:\n] }<END>"}, {R"({"controller":[] })"}, {}, false},
    {"length header dropped", {"#12;400::1<END>#5;<END>"}, {"400::1", ""}, {}, true},
    {"control characters removed",
     {"40\x01"
      "0::\x7F"
      "1<END>"},
     {"400::1"},
     {},
     true},
    {"blanks and CR between messages", {" \r\n<END> \r\n 400::1<END>\r\n"}, {"", "400::1"}, {}, true},
    {"mixed stream",
     {"<END>400::1<END>" + kPoll + kPoll2 + "\r\n1;x<MSG>"},
     {"", "400::1", kPoll, kPoll2, "1;x<MSG>"},
     {},
     true},
    {"brackets and escaped quotes inside strings",
     {R"({"name":"a}]\"}","id":1})"},
     {R"({"name":"a}]\"}","id":1})"},
     {},
     true},
    {"unfinished object waits, also through silence", {R"({"controller":[{"id":4)"}, {}, {}, true},
    {"byte-order mark at the stream's start", {kBomLatin1 + "400::1<END>"}, {"400::1"}, {}, true},
    {"byte-order mark split over reads",
     {"\xC3\xAF",
      "\xC2\xBB\xC2\xBF"
      "400::1<END>"},
     {"400::1"},
     {},
     true},
    {"only the stream's first bytes are a mark", {"x<END>", kBomLatin1 + "y<END>"}, {"x", kBomLatin1 + "y"}, {}, false},
    {"U+FEFF before a message",
     {"\xEF\xBB\xBF<END>\xEF\xBB\xBF"
      "4\xEF\xBB\xBF"
      "00::1<END>"},
     {"", "400::1"},
     {},
     false},
    // ISO 8859-1 bytes A0 (no-break space) and 85 (next line) are Unicode
    // white space and trimmed like blanks, as in the rail data's values.
    {"no-break spaces around a reply",
     {latin1Decode("\xA0"
                   "DB.:.BR 218\xA0\x85 <END>")},
     {"DB.:.BR 218"},
     {},
     true},
    {"no-break spaces inside a reply stay",
     {latin1Decode("DB.:.BR\xA0"
                   "218<END>")},
     {"DB.:.BR\u00a0218"},
     {},
     true},
    {"no-break spaces around text without terminator",
     {latin1Decode("\xA0"
                   "ohne Ende\xA0")},
     {},
     {"ohne Ende"},
     true},
    {"only no-break spaces give nothing, also through silence", {latin1Decode("\xA0\x85\xA0")}, {}, {}, true},
    {"stray text before an object, then silence", {"Hallo " + kPoll + " Welt"}, {}, {"Hallo", kPoll, "Welt"}, true},
};

Msgs runReads(const std::vector<std::string>& reads, Msgs* onFlush) {
  Collector c;
  for (const auto& r : reads) c.f.push(r);
  Msgs got = c.take();
  c.f.flush();
  if (onFlush) *onFlush = c.take();
  return got;
}

TEST(Framer, StreamsGiveTheirMessages) {
  for (const auto& tc : kStreams) {
    SCOPED_TRACE(tc.name);
    Msgs flushed;
    EXPECT_EQ(runReads(tc.reads, &flushed), tc.want);
    EXPECT_EQ(flushed, tc.wantOnFlush);
  }
}

// Where a stream's messages do not depend on how TCP cut it, every cut into
// two reads and the byte-by-byte feed must give exactly the same messages.
TEST(Framer, CutsAnywhereGiveTheSameMessages) {
  for (const auto& tc : kStreams) {
    if (!tc.anySplit) continue;
    SCOPED_TRACE(tc.name);
    std::string all;
    for (const auto& r : tc.reads) all += r;
    for (size_t cut = 0; cut <= all.size(); ++cut) {
      Msgs flushed;
      EXPECT_EQ(runReads({all.substr(0, cut), all.substr(cut)}, &flushed), tc.want) << "cut at " << cut;
      EXPECT_EQ(flushed, tc.wantOnFlush) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : all) bytes.emplace_back(1, ch);
    Msgs flushed;
    EXPECT_EQ(runReads(bytes, &flushed), tc.want) << "byte by byte";
    EXPECT_EQ(flushed, tc.wantOnFlush) << "byte by byte";
  }
}

// A command leaves between two reads (cut()): what was received before it is
// no part of its answer. Stray text ahead of an answer once became the front
// of the locomotive name ("Hallo WeltDB.:.BR 218").
struct CutCase {
  const char* name;
  std::string before;  // received before the command left
  std::string after;   // received after it
  Msgs want;           // delivered by the two reads, the cut and a flush
};

const CutCase kCuts[] = {
    {"stray text ahead of a name", "Hallo Welt", "DB.:.BR 218<END>", {"Hallo Welt", "DB.:.BR 218"}},
    {"stray brackets ahead of a name", "}]", "DB.:.BR 218<END>", {"}]", "DB.:.BR 218"}},
    {"stray text ahead of a value reply", "\r\n  xyz ", "400::50.1<END>", {"xyz", "400::50.1"}},
    {"only control characters give nothing", "\x01\x02\x7F", "400::1<END>", {"400::1"}},
    {"only a length header gives nothing", "#99;", "400::1<END>", {"400::1"}},
    {"only blanks give nothing", "  \t  ", "400::1<END>", {"400::1"}},
    {"an unfinished polling object stays whole",
     R"({"controller":[{"id":4)",
     "00}]}",
     {R"({"controller":[{"id":400}]})"}},
    {"stray text ahead of an unfinished object",
     R"(Hallo {"controller":[{"id":4)",
     "00}]}",
     {"Hallo", R"({"controller":[{"id":400}]})"}},
    {"stray text after an object", kPoll + "Hallo", "400::1<END>", {kPoll, "Hallo", "400::1"}},
    {"an answer whose END is under way stays whole", "DB.:.BR 218<EN", "D>", {"DB.:.BR 218"}},
    {"a notice whose marker is under way stays whole", "xyz<ms", "g>", {"xyz<msg>"}},
    {"a lone < stays", "a<", "b<END>", {"a<b"}},
    {"nothing before the command", "", "DB.:.BR 218<END>", {"DB.:.BR 218"}},
};

TEST(Framer, TextBeforeACommandIsNoPartOfItsAnswer) {
  for (const auto& tc : kCuts) {
    SCOPED_TRACE(tc.name);
    Collector c;
    c.f.push(tc.before);
    c.f.cut();
    c.f.push(tc.after);
    c.f.flush();
    EXPECT_EQ(c.take(), tc.want);
  }
}

TEST(Framer, PollingObjectIsDeliveredWhenItsLastBracketArrives) {
  Collector c;
  for (size_t i = 0; i + 1 < kPoll.size(); ++i) c.f.push(kPoll.substr(i, 1));
  EXPECT_TRUE(c.take().empty());
  c.f.push("}");
  EXPECT_EQ(c.take(), Msgs{kPoll});
}

TEST(Framer, UnfinishedObjectIsHandedOnAtTheSizeLimit) {
  std::string shortObj = R"({"controller":[)" + std::string(1000, ' ');
  std::string longObj = R"({"controller":[)" + std::string(framer::flushObjectLimit, 'x');
  Msgs flushed;
  EXPECT_TRUE(runReads({shortObj}, &flushed).empty());
  EXPECT_TRUE(flushed.empty());
  EXPECT_TRUE(runReads({longObj}, &flushed).empty());
  EXPECT_EQ(flushed, Msgs{longObj});
}

TEST(Framer, SilenceFlushesAfterTheIdleTime) {
  using Clock = std::chrono::steady_clock;
  const auto idle = std::chrono::milliseconds(2000);  // far beyond a 20 ms sleep stretched by a busy machine
  std::mutex mu;
  Msgs got;
  Clock::time_point flushedAt;
  framer f(
      [&](const std::string& m) {
        std::lock_guard lock(mu);
        got.push_back(m);
        flushedAt = Clock::now();
      },
      idle.count());
  auto gotNow = [&] {
    std::lock_guard lock(mu);
    return got;
  };
  // Text trickling in faster than the idle time keeps the timer from firing.
  Clock::time_point lastPush;
  for (int i = 0; i < 6; ++i) {
    lastPush = Clock::now();
    f.push("ab");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gotNow().empty());
  auto deadline = Clock::now() + 3 * idle;
  while (gotNow().empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gotNow(), Msgs{"abababababab"});
  std::lock_guard lock(mu);
  EXPECT_GE(flushedAt - lastPush, idle);
}

// An object that never closes, followed by a steady stream of polling
// messages without "<END>" and without a pause: the buffer must stay bounded,
// the overflow is reported once as a hint, and the stream falls back into step.
TEST(Framer, NeverClosingObjectDoesNotGrowTheBufferWithoutEnd) {
  linktest::LogCapture log;
  resetHintCount();
  Collector c;
  c.f.push(R"({"controller":[{"id":400,"current":)");
  const std::string obj = R"({"controller":[{"id":401,"current":7.5}]})";
  size_t pushed = 0;
  std::string chunk;
  while (chunk.size() < 8192) chunk += obj;
  while (pushed < 2 * framer::maxBuffer) {
    c.f.push(chunk);
    pushed += chunk.size();
  }
  Msgs got = c.take();
  ASSERT_FALSE(got.empty());
  for (const auto& m : got) EXPECT_EQ(m, obj);
  // About half the data came after the cut and must have been read.
  EXPECT_GT(got.size() * obj.size(), framer::maxBuffer / 2);
  size_t hints = 0;
  for (const auto& l : log.lines()) hints += l.starts_with("[Hinweis] Empfangspuffer übergelaufen");
  EXPECT_EQ(hints, 1u);
}

// The idle timer's task outlives a consumer that fails: the failure is
// reported, the text it failed on is dropped, and later text is handed on.
TEST(Framer, TimerTaskSurvivesAFailingConsumer) {
  std::mutex mu;
  Msgs got;
  std::vector<std::string> failures;
  auto snapshot = [&] {
    std::lock_guard lock(mu);
    return std::pair{got, failures};
  };
  framer f(
      [&](const std::string& m) {
        if (m == "kaputt") throw std::runtime_error("Testfehler");
        std::lock_guard lock(mu);
        got.push_back(m);
      },
      20,
      [&](const std::exception* e) {
        std::lock_guard lock(mu);
        failures.push_back(e ? e->what() : "?");
      });
  f.push("kaputt");  // no terminator: the timer hands it on
  ASSERT_TRUE(linktest::waitFor([&] { return !snapshot().second.empty(); }, std::chrono::seconds(2)));
  f.push("400::1<END>danach");
  ASSERT_TRUE(linktest::waitFor([&] { return snapshot().first.size() == 2; }, std::chrono::seconds(2)));
  auto [msgs, failed] = snapshot();
  EXPECT_EQ(msgs, (Msgs{"400::1", "danach"}));
  EXPECT_EQ(failed, std::vector<std::string>{"Testfehler"});
}

TEST(Framer, TrimLead) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\r\n#12;abc", "abc"}, {"#12; abc", " abc"},  // white space after the header stays
      {"#12;#3;abc", "#3;abc"},                         // one header only
      {"#;abc", "#;abc"},        {"#12abc", "#12abc"}, {"\xEF\xBB\xBF  x", "x"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimLead(c.in), c.want) << c.in;
}

TEST(Framer, JsonEnd) {
  struct Case {
    std::string in;
    std::ptrdiff_t want;
  } cases[] = {
      {"{}", 2},  {"{}tail", 2},     {R"({"a":[1,{"b":"}"}]}x)", 19}, {R"({"a":"\\"})", 10}, {R"({"a":"\"}"})", 11},
      {"{]", 2},  // bracket kinds are not told apart
      {"{[", -1}, {R"({"a":")", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonEnd(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace simlink
