#include "net/hostport.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
  const char* text;
  const char* host;
  const char* port;
  bool strict;  // the strict split succeeds
};

TEST(SplitHostPort, StrictAndForgivingForms) {
  const SplitCase cases[] = {
      {"192.168.2.3:1234", "192.168.2.3", "1234", true},
      {"192.168.2.3:", "192.168.2.3", "", true},
      {"pc-wohnzimmer:47811", "pc-wohnzimmer", "47811", true},
      {"[::1]:47811", "::1", "47811", true},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", true},
      {"[::1]:", "::1", "", true},
      {":1234", "", "1234", true},
      {"[]:80", "", "80", true},
      {"::1", "::1", "", false},    // bare IPv6: several colons
      {"[::1]", "::1", "", false},  // brackets without a port
      {"[[::1]]", "::1", "", false},
      {"192.168.2.3", "192.168.2.3", "", false},
      {"pc", "pc", "", false},
      {"", "", "", false},
      {"[::1]x:80", "::1]x:80", "", false},  // "]" not right before the last colon
      {"[::1:80", "::1:80", "", false},      // no "]"
      {"a[b:80", "a[b:80", "", false},       // stray "["
      {"a]b:80", "a]b:80", "", false},       // stray "]"
      {"[a]:8]0", "a]:8]0", "", false},
      {"[a]:[80", "a]:[80", "", false},
      {"1.2.3.4:5:6", "1.2.3.4:5:6", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(net::trySplitHostPort(c.text).has_value(), c.strict);
    net::HostPort got = net::splitHostPort(c.text);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
  }
}

struct CleanCase {
  const char* text;
  const char* want;
};

TEST(CleanValue, SpacesAndQuotesFromBothEnds) {
  const CleanCase cases[] = {
      {"192.168.2.3", "192.168.2.3"},
      {"  192.168.2.3\t\r\n", "192.168.2.3"},
      {"\u201e192.168.2.3\u201c", "192.168.2.3"},  // German typographic quotes
      {"\u201c1234\u201d", "1234"},
      {"\u20181234\u2019", "1234"},
      {"'\"1234\"'", "1234"},
      {"\" '\u00a0 1234 \u00a0' \"", "1234"},          // spaces and quotes nested
      {"\u00a0\u2007\u202f\u3000x\u2028\u0085", "x"},  // Unicode spaces
      {"\u200bx", "\u200bx"},                          // zero width space is no white space
      {"a \"b\" c", "a \"b\" c"},                      // inner quotes stay
      {"\"\"", ""},
      {" \u201e \u201c ' ", ""},
      {"", ""},
      {"C:\\daten\\x.osm.pbf", "C:\\daten\\x.osm.pbf"},
      {"\xff\"x\"", "\xff\"x"},        // invalid UTF-8 stops the trim
      {"\"x\xe2\x80\"", "x\xe2\x80"},  // a cut sequence is text
      {"K\xc3\xb6ln ", "K\xc3\xb6ln"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(net::cleanValue(c.text), c.want);
  }
}

}  // namespace
