/*
 * Expands placeholder texts in one pass from left to right. formatArgs reads a placeholder's zero
 * flag, width, precision and verb, takes the next value in order and lets that value append itself
 * to the output. FmtArg::append chooses by the value's kind first and by the verb second, so a
 * verb that does not suit the kind falls back to the plain form. The helpers only add to the end
 * of the string they are given.
 */
#include "console/format.h"

#include "console/utf8.h"

#include <charconv>
#include <cmath>

namespace {

// Zeros go between the sign and the digits, blanks before the sign: -5 at width 4 gives "-005" or
// "  -5". The width is a minimum, so longer numbers are never cut.
void appendInt(std::string& out, int64_t v, int width, bool zeroPad) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view digits(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = !digits.empty() && digits[0] == '-';
  int len = static_cast<int>(digits.size());
  if (width > len) {
    if (zeroPad) {
      if (neg) out += '-';
      out.append(static_cast<size_t>(width - len), '0');
      out.append(neg ? digits.substr(1) : digits);
      return;
    }
    out.append(static_cast<size_t>(width - len), ' ');
  }
  out.append(digits);
}

void appendUint(std::string& out, uint64_t v, int width, bool zeroPad) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  int len = static_cast<int>(r.ptr - buf);
  if (width > len) out.append(static_cast<size_t>(width - len), zeroPad ? '0' : ' ');
  out.append(buf, r.ptr);
}

void appendFixed(std::string& out, double v, int precision) {
  if (!std::isfinite(v)) {
    out += std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The largest double has 309 digits before the point, which leaves room for about 200 decimals;
  // a result that does not fit appends nothing. A negative precision means none was given and
  // selects 6.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision < 0 ? 6 : precision);
  if (r.ec == std::errc()) out.append(buf, r.ptr);
}

// Characters other than the ASCII controls that a terminal would not show:
// C1 controls, format characters, separators other than the plain blank,
// private-use and unassigned planes we know of.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;                    // soft hyphen
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces, zero-width characters, marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;  // line/paragraph separators, embeddings, nnbsp
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF || cp == 0xA0 || cp == 0x1680) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;    // private use
  if (cp >= 0xF0000) return false;                   // supplementary private use
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tags
  return true;
}

const char hexDigits[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, keeping leading zeros: 0x1b with 4 digits gives
// "001b".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += hexDigits[(v >> (4 * k)) & 0xF];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\a':
        out += "\\a";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\v':
        out += "\\v";
        ++i;
        continue;
      default: break;
    }
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    // The test for n == 0 comes first because cp is not meaningful after a failed decode. Only one
    // byte is consumed, so decoding starts afresh at the next one: a lone 0xC3 before "(" gives
    // "\xc3(", and the bracket survives.
    if (n == 0 || cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      appendHex(out, c, 2);
      ++i;
      continue;
    }
    if (printable(cp)) {
      out.append(s.substr(i, n));
    } else if (cp > 0xFFFF) {
      out += "\\U";
      appendHex(out, cp, 8);
    } else {
      out += "\\u";
      appendHex(out, cp, 4);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string shortestDouble(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Width and zero padding reach only whole-number output; texts, booleans and fixed decimals ignore
// them.
void FmtArg::append(std::string& out, char verb, int width, bool zeroPad, int precision) const {
  switch (kind_) {
    case Kind::text:
      if (verb == 'q')
        out += quote(text_);
      else
        out.append(text_);
      return;
    case Kind::boolean: out += int_ ? "true" : "false"; return;
    case Kind::integer:
      if (verb == 'f')
        appendFixed(out, static_cast<double>(int_), precision);
      else if (verb == 'q')
        out += quote(std::to_string(int_));
      else
        appendInt(out, int_, width, zeroPad);
      return;
    case Kind::unsignedInt:
      if (verb == 'f')
        appendFixed(out, static_cast<double>(uint_), precision);
      else if (verb == 'q')
        out += quote(std::to_string(uint_));
      else
        appendUint(out, uint_, width, zeroPad);
      return;
    case Kind::real:
      // %d drops the fraction toward zero, so -2.7 prints -2. In the plain form, infinities and
      // NaN are sorted out before shortestDouble, which accepts finite values only.
      if (verb == 'f')
        appendFixed(out, real_, precision);
      else if (verb == 'd')
        appendInt(out, static_cast<int64_t>(real_), width, zeroPad);
      else if (!std::isfinite(real_))
        appendFixed(out, real_, 0);
      else
        out += shortestDouble(real_);
      return;
  }
}

std::string formatArgs(std::string_view fmt, const FmtArg* args, size_t count) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A percent sign at the very end starts no placeholder and is copied as text.
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    size_t j = i + 1;
    if (fmt[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    bool zeroPad = false;
    int width = 0, precision = -1;
    // Only the first 0 is a flag; later digits form the width, so "%05d" means zero padding to
    // width 5.
    if (fmt[j] == '0') {
      zeroPad = true;
      ++j;
    }
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') width = width * 10 + (fmt[j++] - '0');
    // A point without digits means precision 0, unlike no point at all, which leaves -1.
    if (j < fmt.size() && fmt[j] == '.') {
      precision = 0;
      ++j;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') precision = precision * 10 + (fmt[j++] - '0');
    }
    // The text ended before a verb, so the unfinished placeholder is copied as it stands and takes
    // no value.
    if (j >= fmt.size()) {
      out.append(fmt.substr(i));
      break;
    }
    char verb = fmt[j];
    if (next < count)
      args[next++].append(out, verb, width, zeroPad, precision);
    else
      out += "%!(MISSING)";
    // Stops on the verb; the loop's own step then moves past it.
    i = j;
  }
  return out;
}
