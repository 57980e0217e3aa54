/*
 * Strips quotes and blanks from typed text and splits addresses at the last colon, with a strict
 * split that can refuse and a forgiving one that falls back to the whole text as host. Neither
 * split checks that the host or the port makes sense.
 */
#include "net/hostport.h"

#include "console/utf8.h"

namespace net {

namespace {

bool isQuote(char32_t c) {
  return c == U'"' || c == U'\'' || c == 0x201C || c == 0x201D || c == 0x201E || c == 0x2018 || c == 0x2019;
}

}  // namespace

std::string cleanValue(std::string_view text) {
  for (;;) {
    std::string_view next = trimCodePoints(trimUnicodeSpace(text), isQuote);
    // An unchanged size means that neither trim found anything. Nested wrapping needs more passes:
    // ' "a" ' loses its outer quotes first, then the blanks and inner quotes.
    if (next.size() == text.size()) return std::string(next);
    text = next;
  }
}

std::optional<HostPort> trySplitHostPort(std::string_view s) {
  size_t last = s.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t outerFrom = 0, closeFrom = 0;  // where stray brackets are looked for
  // The colon found above proves that the text is not empty, so front() is defined.
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 != last) return std::nullopt;
    host = s.substr(1, close - 1);
    outerFrom = 1;
    closeFrom = close + 1;
  } else {
    host = s.substr(0, last);
    // This refuses a bare IPv6 address: "::1" splits at its second colon and leaves ":" as host.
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

}  // namespace net
