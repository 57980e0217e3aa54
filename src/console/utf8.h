#pragma once

#include <cstddef>
#include <string_view>

// Decodes the UTF-8 character starting at s[i] into `cp`; returns its length,
// or 0 when the bytes there are not a valid, shortest-form sequence (cut off,
// overlong, a surrogate or above U+10FFFF). Requires i < s.size().
inline size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The UTF-8 character ending just before s[end] into `cp`; returns its
// length, or 0 when the bytes there are not one valid character.
inline size_t decodeUtf8Before(std::string_view s, size_t end, char32_t& cp) {
  size_t start = end;
  for (size_t k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  if (start == end) return 0;
  size_t n = decodeUtf8(s, start, cp);
  return (n != 0 && start + n == end) ? n : 0;
}

// Whether the whole text is valid UTF-8 (decodeUtf8 takes every character).
inline bool isValidUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Removes from both ends of a UTF-8 text every character for which `pred`
// holds. Bytes that are not valid UTF-8 count as text and stop the trimming.
template <class Pred>
std::string_view trimCodePoints(std::string_view s, Pred pred) {
  char32_t cp;
  while (!s.empty()) {
    size_t n = decodeUtf8(s, 0, cp);
    if (n == 0 || !pred(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = decodeUtf8Before(s, s.size(), cp);
    if (n == 0 || !pred(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// True for the Unicode White_Space characters: tab, line feed, vertical tab,
// form feed, carriage return, blank, U+0085, the no-break space U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes Unicode white space from both ends of a UTF-8 text: the one trim of
// typed values, of TSConductor's messages and of OSM tag values.
inline std::string_view trimUnicodeSpace(std::string_view s) {
  return trimCodePoints(s, [](char32_t c) { return isUnicodeSpace(c); });
}
