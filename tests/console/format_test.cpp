// Message formatting, %q quoting, the log line and hint lines.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "console/format.h"
#include "console/log.h"

namespace {

TEST(Quote, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"sag \"hallo\"", "\"sag \\\"hallo\\\"\""},
      {"C:\\daten", "\"C:\\\\daten\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"Grüße – „ok“", "\"Grüße – „ok“\""},  // printable, umlauts and typographic quotes stay
      {"\xff\xfe", "\"\\xff\\xfe\""},        // not UTF-8
      {"\xc3", "\"\\xc3\""},                 // cut multi-byte character
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                // overlong
      {"\xc2\xa0", "\"\\u00a0\""},                   // no-break space
      {"\xc2\x85", "\"\\u0085\""},                   // C1 control
      {"\xe2\x80\x8b", "\"\\u200b\""},               // zero-width space
      {"\xef\xbb\xbf", "\"\\ufeff\""},               // byte-order mark
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // tag character
      {"\xf0\x9f\x9a\x82", "\"\xf0\x9f\x9a\x82\""},  // a locomotive emoji is printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

// The width counts the sign, so -3 fills "%02d" already and becomes "-03" only with "%03d". A
// missing argument leaves a visible marker in the text and a surplus one is dropped, so a wrong
// call still yields a message.
TEST(Format, Placeholders) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("%s|%d|%q", "a\"b", 42, "a\"b"), "a\"b|42|\"a\\\"b\""},
      {format("%02d:%02d:%02d", 7, 5, 13), "07:05:13"},
      {format("%02d", -3), "-3"},
      {format("%03d", -3), "-03"},
      {format("%02d", 123), "123"},
      {format("%.5f", 52.123456789), "52.12346"},
      {format("%.0f", 99.5), "100"},
      {format("%.0f", 0.4), "0"},
      {format("%v", Error{"kaputt"}), "kaputt"},
      {format("%v|%v|%v", 1.5, 7, true), "1.5|7|true"},
      {format("%v", 0.1 + 0.2), "0.30000000000000004"},
      {format("100%%"), "100%"},
      {format("%d von %d", 1), "1 von %!(MISSING)"},
      {format("%s", 1, 2), "1"},
      {format("%.5f", std::nan("")), "NaN"},
      {format("ende %"), "ende %"},
      {format("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Redirects the log into a string for each test. The sink, the debug switch and the hint counter
// outlive a single test, so they are reset both before and after it.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([this](std::string_view s) { out += s; });
    resetHintCount();
    setDebugLogging(false);
  }
  void TearDown() override {
    // The sink installed in SetUp points to this fixture, so it must be removed before the fixture
    // is destroyed.
    setLogSink({});
    setDebugLogging(false);
    resetHintCount();
  }
  // Splits the captured text at newlines; text after the last newline is not returned, so a line
  // counts only once it is complete.
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
      v.push_back(out.substr(start, nl - start));
    return v;
  }
  std::string out;
};

TEST_F(LogCapture, LogLineIsTimeBlankMessage) {
  logf("Karte: %s  (Modus: %s)", "http://localhost:8080/", "push");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(
      std::regex_match(lines()[0], std::regex(R"(\d\d:\d\d:\d\d Karte: http://localhost:8080/  \(Modus: push\))")))
      << lines()[0];
  out.clear();
  logf("zwei\nZeilen");  // nothing is escaped
  // The time and its blank, "hh:mm:ss ", take nine characters, so the message starts at index 9
  // here and in the tests below.
  EXPECT_EQ(out.substr(9), "zwei\nZeilen\n");
}

TEST_F(LogCapture, DebugLinesOnlyWithDebug) {
  dbg(">> %s", "GetLocoName()");
  EXPECT_EQ(out, "");
  setDebugLogging(true);
  dbg(">> %s", "GetLocoName()");
  EXPECT_EQ(out.substr(9), "[debug] >> GetLocoName()\n");
}

// The limit counts hints of both kinds together: texts 0 to 4 pass and 5 to 7 are dropped. With
// debug on, a further hint appears although the limit is used up, giving six lines.
TEST_F(LogCapture, HintsAreLimitedToFiveWithoutDebug) {
  for (int i = 0; i < 8; ++i) diag(i % 2 ? "A" : "B", "text " + std::to_string(i));
  auto l = lines();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0].substr(9), "[Hinweis] B: \"text 0\"");
  EXPECT_EQ(l[4].substr(9), "[Hinweis] B: \"text 4\"");
  setDebugLogging(true);
  diag("C", "mit debug");
  EXPECT_EQ(lines().size(), 6u);
}

// The limit applies to the text before quoting, so the prefix and quotes come on top of the 200
// bytes.
TEST_F(LogCapture, HintTextIsCutAt200Bytes) {
  diag("L", std::string(500, 'x'));
  EXPECT_EQ(lines()[0].substr(9), "[Hinweis] L: \"" + std::string(200, 'x') + "\"");
  // Emptied so that index 0 below is the second hint.
  out.clear();
  // A cut inside "ü" shows the broken byte as an escape.
  diag("L", std::string(199, 'x') + "ü");
  // 199 letters plus the two bytes of "ü" make 201, so the cut leaves only its first byte, 0xC3.
  EXPECT_EQ(lines()[0].substr(9), "[Hinweis] L: \"" + std::string(199, 'x') + "\\xc3\"");
}

}  // namespace
