// IP addresses and networks for the map's access control and the -lan list.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/result.h"

// An IPv4 (size 4) or IPv6 (size 16) address, bytes in network order.
struct IpAddr {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;

  bool isV4() const { return size == 4; }
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// A network: an address whose bits outside the prefix are zero, and the
// prefix length (0..32 for IPv4, 0..128 for IPv6).
struct IpNet {
  IpAddr addr;
  int prefix = 0;
  friend bool operator==(const IpNet&, const IpNet&) = default;
};

namespace net {

// Parses an IP address text with the relay's own parser, so Linux and Windows
// agree. IPv4: dotted decimal with exactly four parts of 0..255, each a plain
// decimal without leading zeros ("010" is refused rather than read as octal).
// IPv6: eight groups of 1..4 hex digits, at most one "::" standing for at least
// one zero group, optionally ending in an IPv4 tail for the last 32 bits.
// Zones ("%eth0") and brackets are refused. IPv4 gives 4 bytes, IPv6 (also
// the IPv4-mapped form ::ffff:a.b.c.d) 16 bytes.
std::optional<IpAddr> parseIp(std::string_view text);

// True for ::ffff:a.b.c.d (80 zero bits, 16 one bits, then IPv4).
bool isV4Mapped(const IpAddr& ip);

// An IPv4-mapped IPv6 address as its plain 4-byte IPv4 address; any other
// address unchanged.
IpAddr unmap(const IpAddr& ip);

// Text form: IPv4 dotted decimal; IPv6 compressed as RFC 5952 recommends
// (lower-case hex, no leading zeros, the longest run of two or more zero
// groups - the first of equal runs - as "::", IPv4-mapped as ::ffff:a.b.c.d).
std::string ipText(const IpAddr& ip);

// Parses CIDR notation: an address (as parseIp), "/", and a prefix length of
// plain decimal digits without leading zeros, at most 32 for IPv4 and 128 for
// IPv6. The network's address has the bits outside the prefix cleared
// (192.168.2.50/24 gives 192.168.2.0/24). Nothing when the text is no CIDR.
std::optional<IpNet> parseCidr(std::string_view text);

// "address/prefix", e.g. "192.168.2.0/24", "fd00::/8", "10.1.2.3/32".
std::string cidrText(const IpNet& net);

// The network of exactly this address: /32 for IPv4, /128 for IPv6.
IpNet hostNet(const IpAddr& ip);

// True when the address has the network's size (IPv4 against IPv4 networks,
// IPv6 against IPv6 networks) and agrees with it in all prefix bits.
bool contains(const IpNet& net, const IpAddr& ip);

// True for 127.0.0.0/8 and ::1.
bool isLoopback(const IpAddr& ip);

// The client's IP from a remote address text as the HTTP server reports it
// ("1.2.3.4:5678", "[::1]:5678"): the strict host:port split, or the whole
// text when that fails; an IPv6 zone (from the first "%") is dropped; an
// IPv4-mapped address becomes its 4-byte IPv4 form. Nothing when no IP is
// left.
std::optional<IpAddr> remoteIP(std::string_view remote);

// Turns the value of -lan into networks. Fields are separated by ",", ";" and
// blanks; each is cleaned (cleanValue) and empty ones are skipped. A field
// without "/" is one address (IPv4, also IPv4-mapped, as /32; IPv6 as /128),
// else a CIDR network. Errors, in German:
//   "ungültige Adresse %q"                                (field without "/")
//   "ungültige Netzmaske %q (Beispiel: 192.168.2.0/24)"   (field with "/")
//   "keine Adresse angegeben"                              (no field at all)
// On success the list is non-empty and in the order of the fields.
Result<std::vector<IpNet>> parseNets(std::string_view text);

// Networks from a built-in list of CIDR texts. A text that is not valid CIDR
// is a programming fault: the process stops with an internal failure.
std::vector<IpNet> mustNets(std::initializer_list<std::string_view> texts);

// The private networks, in this order: 127.0.0.0/8, 10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, ::1/128, fc00::/7,
// fe80::/10. Built once; safe to read from any task.
const std::vector<IpNet>& privateNets();

}  // namespace net
