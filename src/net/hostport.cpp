#include "net/hostport.h"

#include "console/utf8.h"

namespace net {

namespace {

// The UTF-8 character ending at s[end-1]; its length, or 0 when invalid.
size_t decodeBefore(std::string_view s, size_t end, char32_t& cp) {
  size_t start = end;
  for (size_t k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  size_t n = decodeUtf8(s, start, cp);
  return (n != 0 && start + n == end) ? n : 0;
}

bool isQuote(char32_t c) {
  return c == U'"' || c == U'\'' || c == 0x201C || c == 0x201D || c == 0x201E || c == 0x2018 || c == 0x2019;
}

template <class Pred>
std::string_view trimWhile(std::string_view s, Pred pred) {
  char32_t cp;
  while (!s.empty()) {
    size_t n = decodeUtf8(s, 0, cp);
    if (n == 0 || !pred(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = decodeBefore(s, s.size(), cp);
    if (n == 0 || !pred(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

} // namespace

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trimSpace(std::string_view text) { return trimWhile(text, isUnicodeSpace); }

std::string cleanValue(std::string_view text) {
  for (;;) {
    std::string_view next = trimWhile(trimSpace(text), isQuote);
    if (next.size() == text.size()) return std::string(next);
    text = next;
  }
}

std::optional<HostPort> trySplitHostPort(std::string_view s) {
  size_t last = s.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t outerFrom = 0, closeFrom = 0;  // where stray brackets are looked for
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 != last) return std::nullopt;
    host = s.substr(1, close - 1);
    outerFrom = 1;
    closeFrom = close + 1;
  } else {
    host = s.substr(0, last);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.find('[', outerFrom) != std::string_view::npos) return std::nullopt;
  if (s.find(']', closeFrom) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(s.substr(last + 1))};
}

HostPort splitHostPort(std::string_view text) {
  auto trimBrackets = [](std::string_view s) {
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    return std::string(s);
  };
  if (auto hp = trySplitHostPort(text)) {
    hp->host = trimBrackets(hp->host);
    return *hp;
  }
  return HostPort{trimBrackets(text), ""};
}

} // namespace net
