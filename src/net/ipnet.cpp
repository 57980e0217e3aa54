/*
 * Parses, prints and matches IPv4 and IPv6 addresses and networks as bytes in network order.
 * Parsing a network clears its host bits and the membership test clears the same bits of the
 * candidate, so matching is plain equality. The two families do not match each other, which is why
 * peer addresses and single listed addresses are first turned from IPv4-mapped form into IPv4. A
 * bad typed list returns an error text, while a bad built-in one aborts the process.
 */
#include "net/ipnet.h"

#include <cstdlib>

#include "console/format.h"
#include "console/log.h"
#include "net/hostport.h"

namespace net {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A plain decimal number without sign and leading zeros, at most `max`.
std::optional<int> plainDecimal(std::string_view s, int max) {
  // Three digits at most keep the sum far from overflow. "010" is refused rather than read as 10.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Dotted decimal into out[0..3].
bool parseV4(std::string_view s, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    size_t dot = s.find('.');
    // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails at
    // the third part, "1.2.3.4.5" at the fourth.
    if ((part < 3) == (dot == std::string_view::npos)) return false;
    auto v = plainDecimal(s.substr(0, dot), 255);
    if (!v) return false;
    out[part] = static_cast<uint8_t>(*v);
    if (part < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

// Groups of an IPv6 text without "::" into out; how many bytes were written,
// or -1. A group holding "." is an IPv4 tail and must be the last one.
int parseGroups(std::string_view s, uint8_t* out, int room) {
  // An empty side of "::" is no error but zero groups, which is what lets "::1" and "fe80::"
  // through.
  if (s.empty()) return 0;
  int n = 0;
  for (;;) {
    size_t colon = s.find(':');
    std::string_view g = s.substr(0, colon);
    if (g.find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos || n + 4 > room || !parseV4(g, out + n)) return -1;
      return n + 4;
    }
    // An empty group means a stray colon, as in "1:" or the third colon of ":::".
    if (g.empty() || g.size() > 4 || n + 2 > room) return -1;
    int v = 0;
    for (char c : g) {
      int d = hexDigit(c);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    // High byte first: "db8" is 0x0DB8 and is stored as 0x0D, 0xB8.
    out[n] = static_cast<uint8_t>(v >> 8);
    out[n + 1] = static_cast<uint8_t>(v);
    n += 2;
    if (colon == std::string_view::npos) return n;
    s.remove_prefix(colon + 1);
  }
}

std::optional<IpAddr> parseV6(std::string_view s) {
  IpAddr ip;
  ip.size = 16;
  size_t ellipsis = s.find("::");
  if (ellipsis == std::string_view::npos) {
    if (parseGroups(s, ip.bytes.data(), 16) != 16) return std::nullopt;
    return ip;
  }
  std::string_view head = s.substr(0, ellipsis), tail = s.substr(ellipsis + 2);
  if (tail.find("::") != std::string_view::npos) return std::nullopt;
  // A head group must not carry an IPv4 tail; only the text after "::" may.
  if (head.find('.') != std::string_view::npos) return std::nullopt;
  uint8_t front[16], back[16];
  int nf = parseGroups(head, front, 14);
  if (nf < 0) return std::nullopt;
  int nb = parseGroups(tail, back, 14 - nf);  // "::" stands for one group at least
  if (nb < 0) return std::nullopt;
  std::copy(front, front + nf, ip.bytes.begin());
  // The tail is set flush with the end and the gap keeps the zeros a new IpAddr must start with.
  // For "2001:db8::1" the head fills bytes 0 to 3 and the tail bytes 14 and 15.
  std::copy(back, back + nb, ip.bytes.begin() + (16 - nb));
  return ip;
}

void clearOutside(IpAddr& ip, int prefix) {
  for (int i = 0; i < ip.size; ++i) {
    int keep = prefix - i * 8;
    if (keep >= 8) continue;
    ip.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
}

}  // namespace

std::optional<IpAddr> parseIp(std::string_view text) {
  // A colon alone decides the family, so an IPv6 text with a dotted tail does not reach the IPv4
  // parser.
  if (text.find(':') != std::string_view::npos) return parseV6(text);
  IpAddr ip;
  ip.size = 4;
  if (!parseV4(text, ip.bytes.data())) return std::nullopt;
  return ip;
}

bool isV4Mapped(const IpAddr& ip) {
  if (ip.size != 16) return false;
  for (int i = 0; i < 10; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[10] == 0xFF && ip.bytes[11] == 0xFF;
}

IpAddr unmap(const IpAddr& ip) {
  if (!isV4Mapped(ip)) return ip;
  IpAddr v4;
  v4.size = 4;
  std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
  return v4;
}

std::string ipText(const IpAddr& ip) {
  auto dotted = [](const uint8_t* b) { return format("%d.%d.%d.%d", b[0], b[1], b[2], b[3]); };
  if (ip.size == 4) return dotted(ip.bytes.data());
  if (isV4Mapped(ip)) return "::ffff:" + dotted(ip.bytes.data() + 12);
  int groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1];
  int bestAt = -1, bestLen = 1;  // only runs of two or more groups are compressed
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Only a longer run replaces the best one, so the first of equal runs wins:
    // 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j > i ? j : i + 1;
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      // One less than the run, because the loop's own step passes its last group.
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (groups[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written even when it is 0, so a zero
      // group prints as "0".
      if (lead && d == 0 && shift > 0) continue;
      lead = false;
      out += hex[d];
    }
  }
  return out;
}

std::optional<IpNet> parseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIp(text.substr(0, slash));
  if (!ip) return std::nullopt;
  auto prefix = plainDecimal(text.substr(slash + 1), ip->size * 8);
  if (!prefix) return std::nullopt;
  clearOutside(*ip, *prefix);
  return IpNet{*ip, *prefix};
}

std::string cidrText(const IpNet& net) { return format("%s/%d", ipText(net.addr), net.prefix); }

IpNet hostNet(const IpAddr& ip) { return IpNet{ip, ip.size * 8}; }

bool contains(const IpNet& net, const IpAddr& ip) {
  if (net.addr.size != ip.size) return false;
  IpAddr masked = ip;
  clearOutside(masked, net.prefix);
  return masked == net.addr;
}

bool isLoopback(const IpAddr& ip) {
  if (ip.size == 4) return ip.bytes[0] == 127;
  IpAddr one;
  one.size = 16;
  one.bytes[15] = 1;
  return ip == one;
}

std::optional<IpAddr> remoteIP(std::string_view remote) {
  std::string host;
  if (auto hp = trySplitHostPort(remote))
    host = hp->host;
  else
    host = remote;
  // The zone must go before parsing, which would refuse the "%": "fe80::1%eth0" becomes "fe80::1".
  if (size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  auto ip = parseIp(host);
  if (!ip) return std::nullopt;
  return unmap(*ip);
}

Result<std::vector<IpNet>> parseNets(std::string_view text) {
  std::vector<IpNet> nets;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(",; ", i);
    if (end == std::string_view::npos) end = text.size();
    std::string field = cleanValue(text.substr(i, end - i));
    // Steps over the separator. At the end of the text this lands one past its size, which ends
    // the loop.
    i = end + 1;
    if (field.empty()) continue;
    if (field.find('/') == std::string::npos) {
      auto ip = parseIp(field);
      // One bad field fails the whole list, so a caller does not get a partial one.
      if (!ip) return fail(format("ungültige Adresse %q", field));
      nets.push_back(hostNet(unmap(*ip)));
    } else {
      auto net = parseCidr(field);
      if (!net) return fail(format("ungültige Netzmaske %q (Beispiel: 192.168.2.0/24)", field));
      nets.push_back(*net);
    }
  }
  // A text of nothing but separators, blanks or quotes is an error too, so a successful result
  // holds at least one network.
  if (nets.empty()) return fail("keine Adresse angegeben");
  return nets;
}

// For lists fixed in the program. Each text needs its prefix, even for a single address
// ("::1/128").
std::vector<IpNet> mustNets(std::initializer_list<std::string_view> texts) {
  std::vector<IpNet> nets;
  for (std::string_view t : texts) {
    auto net = parseCidr(t);
    if (!net) {
      logf("Interner Fehler: ungültiges eingebautes Netz %q", t);
      std::abort();
    }
    nets.push_back(*net);
  }
  return nets;
}

const std::vector<IpNet>& privateNets() {
  // Built once, on the first call, even if several threads arrive together. The returned reference
  // stays valid until static objects are destroyed.
  static const std::vector<IpNet> nets = mustNets({"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                   "169.254.0.0/16", "::1/128", "fc00::/7", "fe80::/10"});
  return nets;
}

}  // namespace net
