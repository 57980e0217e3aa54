// JSON string literals, written alike for the live state and the rail answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// The most bytes writeJsonString writes for a text of `n` bytes.
constexpr size_t jsonStringBound(size_t n) { return 6 * n + 2; }

// Writes `text` as a JSON string literal, quotes included, at `out` (room for
// jsonStringBound(text.size()) bytes); returns the end. Quotation mark and
// backslash get a backslash; \b \f \n \r \t their short forms; other control
// characters and DEL \u00XX (lower-case hex). Valid UTF-8 is copied as it
// stands. Each ill-formed UTF-8 sequence (cut off, overlong, a surrogate,
// above U+10FFFF, a stray continuation byte) becomes one U+FFFD, counted as
// browsers decode: the lead byte and the continuation bytes that could still
// have belonged to it make one sequence. So a strict JSON reader accepts every
// text.
inline char* writeJsonString(char* out, std::string_view text);

namespace json_detail {

// The ASCII bytes that go into a JSON string as they are.
inline constexpr auto plainAscii = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// writeJsonString for a text whose first `plain` bytes are plain ASCII and
// the next is not.
char* writeEscaped(char* out, std::string_view text, size_t plain);

}  // namespace json_detail

// The common case, plain ASCII copied whole, inline where the texts are many.
inline char* writeJsonString(char* out, std::string_view text) {
  size_t i = 0;
  while (i < text.size() && json_detail::plainAscii[static_cast<unsigned char>(text[i])]) ++i;
  if (i < text.size()) return json_detail::writeEscaped(out, text, i);
  *out++ = '"';
  std::memcpy(out, text.data(), i);
  out += i;
  *out++ = '"';
  return out;
}

// Appends `text` as a JSON string literal (see writeJsonString).
void appendJsonString(std::string& out, std::string_view text);

// `text` as a JSON string literal (see writeJsonString).
std::string jsonString(std::string_view text);
