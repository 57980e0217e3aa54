// JSON string literals, written alike for the live state and the rail answers.
#pragma once

#include <cstddef>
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
char* writeJsonString(char* out, std::string_view text);

// Appends `text` as a JSON string literal (see writeJsonString).
void appendJsonString(std::string& out, std::string_view text);

// `text` as a JSON string literal (see writeJsonString).
std::string jsonString(std::string_view text);
