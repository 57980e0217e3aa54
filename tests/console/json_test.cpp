// JSON string literals: escapes, and one U+FFFD for each ill-formed UTF-8
// sequence, so a strict reader takes every text.
#include "console/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(JsonString, EscapesWhatJsonRequires) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"Hauptstrecke", "\"Hauptstrecke\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\\u007f\""},
      {"Köln–Bonn", "\"Köln–Bonn\""},
      {"</script>", "\"</script>\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.out) << c.in;
    EXPECT_EQ(nlohmann::json::parse(jsonString(c.in)).get<std::string>(), c.in) << c.in;
  }
}

// Each ill-formed sequence is one U+FFFD, counted as a browser's decoder
// counts: a lead byte with the continuation bytes that still fitted it.
TEST(JsonString, BrokenUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* what;
    std::string in, text;  // text: the string the JSON literal holds
  } cases[] = {
      {"cut off at the end", "a\xC3", "a" FFFD},
      {"cut off before ASCII", "ab\xC3(", "ab" FFFD "("},
      {"three-byte cut off", "\xE2\x82x", FFFD "x"},
      {"four-byte cut off", "\xF0\x9F\x98", FFFD},
      {"valid then cut off", "\xC3\xA4\xE2\x80", "ä" FFFD},
      {"cut off then valid", "\xE1\x80\xE2\x82\xAC", FFFD "€"},
      {"overlong two-byte", "\xC0\xAF", FFFD FFFD},
      {"overlong three-byte", "\xE0\x80\xAF", FFFD FFFD FFFD},
      {"overlong four-byte", "\xF0\x80\x80\xAF", FFFD FFFD FFFD FFFD},
      {"high surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
      {"low surrogate", "N\xED\xBF\xBFr", "N" FFFD FFFD FFFD "r"},
      {"stray continuation", "\x80", FFFD},
      {"two stray continuations", "S\xBF\x80-Bahn", "S" FFFD FFFD "-Bahn"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"F5 lead", "\xF5\x80", FFFD FFFD},
      {"FE FF", "\xFE\xFF", FFFD FFFD},
      {"ISO 8859-1 umlaut", "K\xF6ln", "K" FFFD "ln"},
      {"broken next to an escape", "\"\xC3\n", "\"" FFFD "\n"},
      {"edges that are valid", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xED\x9F\xBF \xEE\x80\x80 " FFFD,
       "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xED\x9F\xBF \xEE\x80\x80 " FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string literal = jsonString(c.in);
    ASSERT_LE(literal.size(), jsonStringBound(c.in.size()));
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(literal)) << literal;
    EXPECT_EQ(j.get<std::string>(), c.text);
  }
}

// The bound holds for the texts that grow most: control bytes and lone
// broken bytes.
TEST(JsonString, WritesWithinItsBoundAndAppends) {
  for (std::string worst : {std::string(100, '\x01'), std::string(100, '\x80'), std::string(100, '\xC3')}) {
    std::string out(jsonStringBound(worst.size()) + 1, '#');
    char* end = writeJsonString(out.data(), worst);
    EXPECT_LE(static_cast<size_t>(end - out.data()), jsonStringBound(worst.size()));
    EXPECT_EQ(out.back(), '#');
  }
  std::string out = "{\"a\":";
  appendJsonString(out, "x\xFF");
  out += '}';
  EXPECT_EQ(out, "{\"a\":\"x" FFFD "\"}");
}

}  // namespace
