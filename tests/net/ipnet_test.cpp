/*
 * Tables of input texts drive the address and network helpers: parsing single addresses, masking
 * networks, testing membership, taking the IP out of a remote endpoint and reading whole lists.
 * Results are mostly compared as text, so ipText and cidrText are tested along with the parsers.
 * In the loops a row that must be refused is checked for having no value and then left, before
 * anything is dereferenced. The tests share no changing state and don't depend on their order.
 */
#include "net/ipnet.h"

#include <gtest/gtest.h>

namespace {

using net::parseIp;

// Puts one space between two networks and none at the ends, so an empty list gives an empty text.
// List order is kept, so comparing the result checks the order as well.
std::string joined(const std::vector<IpNet>& nets) {
  std::string out;
  for (const auto& n : nets) {
    if (!out.empty()) out += ' ';
    out += net::cidrText(n);
  }
  return out;
}

// Expected text form after a parse, or "" when the text must be refused.
struct IpCase {
  const char* text;
  const char* want;
  // Address length in bytes, 4 for IPv4 and 16 for IPv6; 0 marks a text that must be refused, and
  // the loop goes by this, not by want.
  int size;
};

TEST(ParseIp, AcceptsAndRefuses) {
  const IpCase cases[] = {
      // IPv4
      {"0.0.0.0", "0.0.0.0", 4},
      {"192.168.2.3", "192.168.2.3", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"192.168.2.300", "", 0},
      {"256.0.0.1", "", 0},
      {"1.2.3", "", 0},
      {"1.2.3.4.5", "", 0},
      {"1.2.3.", "", 0},
      {".1.2.3", "", 0},
      {"1..2.3", "", 0},
      {"010.0.0.1", "", 0},  // no octal surprise: leading zeros refused
      {"1.2.3.04", "", 0},
      {"1.2.3.0004", "", 0},
      {"+1.2.3.4", "", 0},
      {"1.2.3.4 ", "", 0},
      {"0x7f.0.0.1", "", 0},
      {"127.1", "", 0},
      {"", "", 0},
      // IPv6
      {"::", "::", 16},
      {"::1", "::1", 16},
      {"1::", "1::", 16},
      {"2001:DB8::1", "2001:db8::1", 16},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 16},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 16},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 16},       // longest zero run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", 16},     // first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", 16},  // a single zero group stays
      {"fe80::1", "fe80::1", 16},
      {"::ffff:192.168.2.20", "::ffff:192.168.2.20", 16},
      {"::FFFF:c0a8:0214", "::ffff:192.168.2.20", 16},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", 16},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 16},
      {"1:2:3:4:5:6:7:8:9", "", 0},
      {"1:2:3:4:5:6:7", "", 0},
      {"1:2:3:4:5:6:7:8::", "", 0},  // "::" must stand for a group
      {"::1:2:3:4:5:6:7:8", "", 0},
      {"1::2::3", "", 0},
      {":1::2", "", 0},
      {"1::2:", "", 0},
      {":::1", "", 0},
      {"12345::1", "", 0},
      {"g::1", "", 0},
      {"1.2.3.4::", "", 0},
      {"::1.2.3.4:1", "", 0},
      {"::1.2.3.04", "", 0},
      {"1:2:3:4:5:6:7:1.2.3.4", "", 0},
      {"fe80::1%eth0", "", 0},
      {"[::1]", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = parseIp(c.text);
    if (c.size == 0) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->size, c.size);
    EXPECT_EQ(net::ipText(*ip), c.want);
    EXPECT_EQ(parseIp(net::ipText(*ip)), ip) << "text form reads back";
  }
}

TEST(ParseIp, MappedUnmapsToIPv4) {
  auto mapped = parseIp("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(net::isV4Mapped(*mapped));
  EXPECT_EQ(net::unmap(*mapped), parseIp("10.1.2.3"));
  auto plain = parseIp("::1.2.3.4");  // IPv4-compatible, not mapped
  ASSERT_TRUE(plain);
  EXPECT_FALSE(net::isV4Mapped(*plain));
  EXPECT_EQ(net::unmap(*plain), plain);
}

struct CidrCase {
  const char* text;
  const char* want;  // "" = refused
};

TEST(ParseCidr, MasksHostBitsAndChecksPrefix) {
  const CidrCase cases[] = {
      {"192.168.2.50/24", "192.168.2.0/24"},
      {"192.168.2.0/33", ""},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.255.255.255/0", "0.0.0.0/0"},
      {"172.31.1.1/12", "172.16.0.0/12"},
      {"10.0.0.1/7", "10.0.0.0/7"},
      {"fd12:3456::1/8", "fd00::/8"},
      {"fe80::1/10", "fe80::/10"},
      {"::1/128", "::1/128"},
      {"::/129", ""},
      {"1.2.3.4/", ""},
      {"1.2.3.4/024", ""},
      {"1.2.3.4/+24", ""},
      {"1.2.3.4/-1", ""},
      {"1.2.3.4/24/1", ""},
      {"/24", ""},
      {"1.2.3/24", ""},
      {"fe80::1%1/64", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = net::parseCidr(c.text);
    if (*c.want == 0) {
      EXPECT_FALSE(n.has_value());
      continue;
    }
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(net::cidrText(*n), c.want);
  }
}

struct ContainsCase {
  const char* net;
  const char* ip;
  bool in;
};

TEST(Contains, PrefixBitsAndFamily) {
  const ContainsCase cases[] = {
      {"192.168.2.0/24", "192.168.2.255", true},
      {"192.168.2.0/24", "192.168.3.0", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"10.0.0.0/7", "11.1.1.1", true},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},  // IPv6 never matches an IPv4 network
      {"::/0", "1.2.3.4", false},   // and the other way round
      {"::ffff:0.0.0.0/96", "1.2.3.4", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"fc00::/7", "fdff::1", true},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.net) + " " + c.ip);
    auto n = net::parseCidr(c.net);
    auto ip = parseIp(c.ip);
    ASSERT_TRUE(n && ip);
    EXPECT_EQ(net::contains(*n, *ip), c.in);
  }
}

struct RemoteCase {
  const char* remote;
  const char* want;  // "" = no IP
};

// parseIp refuses a zone such as %eth0, so remoteIP must cut it off before parsing. Without a port
// the text is taken whole, which is why ::1 works and [::1] doesn't: parseIp refuses brackets.
TEST(RemoteIP, SplitsUnzonesAndUnmaps) {
  const RemoteCase cases[] = {
      {"192.168.2.20:51234", "192.168.2.20"},
      {"[::1]:8080", "::1"},
      {"[::ffff:192.168.2.20]:8080", "192.168.2.20"},
      {"[fe80::1%3]:8080", "fe80::1"},
      {"[fe80::1%eth0]:8080", "fe80::1"},
      {"fe80::1%eth0", "fe80::1"},  // no port: the whole text
      {"::1", "::1"},
      {"10.0.0.1", "10.0.0.1"},
      {"[2001:db8::7]:1", "2001:db8::7"},
      {"example.org:80", ""},
      {"[::1]", ""},  // brackets without a port: no IP
      {"", ""},
      {"@:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    auto ip = net::remoteIP(c.remote);
    if (*c.want == 0) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(net::ipText(*ip), c.want);
  }
  auto mapped = net::remoteIP("[::ffff:1.2.3.4]:5");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->size, 4) << "a mapped client counts as IPv4";
}

struct NetsCase {
  const char* text;
  const char* want;  // networks joined by " ", or the error message
  bool ok;
};

TEST(ParseNets, ListsAndErrors) {
  const NetsCase cases[] = {
      {"192.168.2.0/24;10.1.2.3 fd00::/8", "192.168.2.0/24 10.1.2.3/32 fd00::/8", true},
      {"192.168.2.50,192.168.2.51", "192.168.2.50/32 192.168.2.51/32", true},
      {" ,192.168.2.50,, ;", "192.168.2.50/32", true},
      {"\u201e192.168.2.50\u201c", "192.168.2.50/32", true},
      {"'10.0.0.0/8',\"::1\"", "10.0.0.0/8 ::1/128", true},
      {"::ffff:192.168.2.7", "192.168.2.7/32", true},
      {"fe80::1", "fe80::1/128", true},
      {"192.168.2.50/24", "192.168.2.0/24", true},
      {"192.168.2.0/33", "ungültige Netzmaske \"192.168.2.0/33\" (Beispiel: 192.168.2.0/24)", false},
      {"192.168.2.300", "ungültige Adresse \"192.168.2.300\"", false},
      {"10.0.0.1,tablet", "ungültige Adresse \"tablet\"", false},
      {"\"tab\"let\"", "ungültige Adresse \"tab\\\"let\"", false},
      {"10.0.0.1/x,bad", "ungültige Netzmaske \"10.0.0.1/x\" (Beispiel: 192.168.2.0/24)", false},
      {",,,", "keine Adresse angegeben", false},
      {"\"\" ''", "keine Adresse angegeben", false},
      {"", "keine Adresse angegeben", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto nets = net::parseNets(c.text);
    ASSERT_EQ(nets.has_value(), c.ok) << (nets ? "" : nets.error().msg);
    if (!c.ok) {
      EXPECT_EQ(nets.error().msg, c.want);
      continue;
    }
    EXPECT_EQ(joined(*nets), c.want);
  }
}

TEST(PrivateNets, TheEightBuiltInNetworks) {
  EXPECT_EQ(joined(net::privateNets()),
            "127.0.0.0/8 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 ::1/128 fc00::/7 fe80::/10");
}

// EXPECT_DEATH runs the call in a child process, and the empty pattern accepts any output. The bad
// network, with 40 bits where IPv4 has 32, comes second, so mustNets has to check past the first.
TEST(MustNets, BadBuiltInNetworkStopsTheProgram) { EXPECT_DEATH(net::mustNets({"10.0.0.0/8", "10.0.0.0/40"}), ""); }

}  // namespace
