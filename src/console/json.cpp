#include "console/json.h"

#include <array>
#include <cstring>

namespace {

using json_detail::plainAscii;

// The UTF-8 sequence starting at s[i] (a byte of 0x80 or above): its length
// when it is well-formed (`ok` set); otherwise the length of its longest
// start that could still have become a well-formed sequence, at least 1.
size_t sequenceAt(std::string_view s, size_t i, bool& ok) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t follow;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the next byte
  if (c >= 0xC2 && c <= 0xDF) {
    follow = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    follow = 2;
    if (c == 0xE0)
      lo = 0xA0;  // shorter forms would be overlong
    else if (c == 0xED)
      hi = 0x9F;  // U+D800..U+DFFF are surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    follow = 3;
    if (c == 0xF0)
      lo = 0x90;  // overlong
    else if (c == 0xF4)
      hi = 0x8F;  // above U+10FFFF
  } else {        // a continuation byte, C0/C1 (always overlong) or F5..FF
    ok = false;
    return 1;
  }
  for (size_t k = 1; k <= follow; ++k) {
    if (i + k >= s.size()) {
      ok = false;
      return k;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) {
      ok = false;
      return k;
    }
    lo = 0x80, hi = 0xBF;
  }
  ok = true;
  return follow + 1;
}

}  // namespace

char* json_detail::writeEscaped(char* out, std::string_view text, size_t plain) {
  static const char hex[] = "0123456789abcdef";
  char* p = out;
  *p++ = '"';
  const char* s = text.data();
  size_t i = plain;
  size_t copied = 0;  // bytes before `copied` are written
  auto copyUpTo = [&](size_t end) {
    std::memcpy(p, s + copied, end - copied);
    p += end - copied;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plainAscii[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      copyUpTo(i);
      *p++ = '\\';
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        case '\t': *p++ = 't'; break;
        case '\b': *p++ = 'b'; break;
        case '\f': *p++ = 'f'; break;
        default:
          std::memcpy(p, "u00", 3);
          p += 3;
          *p++ = hex[c >> 4];
          *p++ = hex[c & 15];
      }
      copied = ++i;
      continue;
    }
    bool ok;
    const size_t n = sequenceAt(text, i, ok);
    if (ok) {
      i += n;
      continue;
    }
    copyUpTo(i);
    std::memcpy(p, "\xEF\xBF\xBD", 3);  // U+FFFD
    p += 3;
    copied = i += n;
  }
  copyUpTo(text.size());
  *p++ = '"';
  return p;
}

void appendJsonString(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.resize_and_overwrite(at + jsonStringBound(text.size()), [&](char* buf, size_t) {
    return static_cast<size_t>(writeJsonString(buf + at, text) - buf);
  });
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}
