/*
 * Searches wire text without regard to ASCII letter case and converts between single-byte wire
 * text and UTF-8. The searches share one fold that touches only A to Z, so the bytes of other
 * characters must match exactly and results are byte offsets. No function keeps state, so calls
 * need no order or lock.
 */
#include "link/text.h"

namespace simlink {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

size_t findNoCase(std::string_view s, std::string_view needle, size_t from) {
  if (needle.empty()) return from <= s.size() ? from : std::string_view::npos;
  // Adding on the left, rather than subtracting from the text's size, keeps the bound from
  // wrapping when the needle is longer than the text.
  for (size_t i = from; i + needle.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(s[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the unsigned start offset would wrap. From that offset only
  // one position fits, so a hit is a suffix.
  return s.size() >= suffix.size() && findNoCase(s, suffix, s.size() - suffix.size()) != std::string_view::npos;
}

Marker findMarker(std::string_view s) {
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (i + Marker::size > s.size()) break;
    std::string_view w = s.substr(i + 1, 4);
    if (findNoCase(w, "MSG>") == 0 || findNoCase(w, "ERR>") == 0) return Marker{i};
  }
  return Marker{};
}

std::string latin1Decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Two bytes hold every code from 0x80 to 0xFF: 0xE9 becomes 0xC3 (top two bits) and 0xA9
      // (low six).
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string latin1Encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = at(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length of the UTF-8 sequence and whether it is well formed.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the text fails here, before its missing bytes are read.
    bool valid = n != 0 && i + n <= text.size();
    for (size_t k = 1; valid && k < n; ++k) valid = (at(i + k) & 0xC0) == 0x80;
    if (!valid) {
      out += '?';
      // Skipping one byte only lets a good character after a broken lead survive: C3 41 gives
      // "?A".
      ++i;
      continue;
    }
    char32_t cp = n == 2 ? ((c & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu) : 0x100;
    out += (n == 2 && cp >= 0x80) ? static_cast<char>(cp) : '?';
    i += n;
  }
  return out;
}

}  // namespace simlink
