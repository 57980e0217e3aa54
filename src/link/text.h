// Small text helpers of the simulator link: ASCII classes, the blank test, the
// "<MSG>"/"<ERR>" marker, and the ISO 8859-1 conversions of the wire.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "console/utf8.h"

namespace simlink {

// White space as the TSConductor patterns know it: blank, tab, line feed,
// vertical tab, form feed, carriage return. Messages and values are trimmed of
// all Unicode white space (trimUnicodeSpace), as the rail data's values are.
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text holds nothing but Unicode white space (trimUnicodeSpace).
inline bool isBlank(std::string_view s) { return trimUnicodeSpace(s).empty(); }

// Position of `needle` (ASCII) in `s` at or after `from`, ignoring ASCII
// letter case; npos when absent.
size_t findNoCase(std::string_view s, std::string_view needle, size_t from = 0);
bool endsWithNoCase(std::string_view s, std::string_view suffix);

// A notice or error marker, "<MSG>" or "<ERR>" in any letter case.
struct Marker {
  static constexpr size_t size = 5;
  size_t at = std::string_view::npos;  // npos when there is none
};
Marker findMarker(std::string_view s);

// Bytes from TSConductor to text: each byte becomes the character of the same
// code (U+0000 to U+00FF), held as UTF-8.
std::string latin1Decode(std::string_view bytes);

// Text to bytes for TSConductor: a character up to U+00FF becomes the byte of
// the same value, any other character (and any byte that is not valid UTF-8)
// becomes "?".
std::string latin1Encode(std::string_view text);

}  // namespace simlink
