/*
 * Builds plain answers and takes request targets apart. splitTarget cuts a target into views of
 * path and query; queryParam then walks the query pair by pair and decodes through unescape, which
 * rests on percentDecode. encodePath and encodeQuery go the other way, sharing encodeExcept and
 * differing only in the characters they keep. No state is held between calls.
 */
#include "web/http.h"

namespace web {

Response plainError(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body.assign(message);
  r.body += '\n';
  return r;
}

Response settle(Response r) {
  if (!r.later) return r;
  Response built = r.later();
  // Cleared so that the result counts as final and a nested `later` is not run.
  built.later = nullptr;
  return built;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query text: "+" is a blank, malformed escapes stay as they are.
std::string unescape(std::string_view s) {
  // Blanks are put in before decoding, so an escaped plus survives: "a+b%2Bc" gives "a b+c".
  std::string plus(s);
  for (char& c : plus)
    if (c == '+') c = ' ';
  // Safe to dereference: with keepMalformed the decoder has no path that returns nothing.
  return *percentDecode(plus, /*keepMalformed=*/true);
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool keepMalformed) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text, so "%4" at the end is malformed; "%41" gives 4 * 16 +
    // 1 = 65, "A".
    if (i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (keepMalformed) {
      // Only the "%" is copied; the next rounds read what follows afresh, so "%%41" becomes "%A".
      out += '%';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

namespace {

bool unreservedOrSubDelim(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encodeExcept(std::string_view s, std::string_view alsoKept) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15 below: 0xC3 becomes
    // "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (c != 0 && (unreservedOrSubDelim(c) || alsoKept.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string encodePath(std::string_view path) { return encodeExcept(path, "/"); }

// "%" is kept because the query is still encoded: "%20" must not turn into "%2520".
std::string encodeQuery(std::string_view query) { return encodeExcept(query, "/?%"); }

void splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t start = target.find("://") + 3;
    size_t slash = target.find_first_of("/?", start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path.empty()) path = "/";
}

std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    std::string key = unescape(pair.substr(0, eq));
    // The first match wins; a name without "=" counts as present with an empty value.
    if (key == name) return unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace web
