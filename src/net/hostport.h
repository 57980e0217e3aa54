// Small text helpers shared by the command line and the access check: the
// cleaning of typed values and the host:port split.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace net {

// Cleans a typed value: repeats until nothing changes: trim white space from
// both ends, then strip from both ends every straight quote (" and ') and
// typographic quote (U+201C, U+201D, U+201E, U+2018, U+2019). So „1.2.3.4“
// and '"1234"' give the bare text, and a text of only quotes and blanks
// gives "".
std::string cleanValue(std::string_view text);

struct HostPort {
  std::string host;
  std::string port;  // may be empty
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// The strict split of "host:port" with the port after the last colon. With a
// leading "[", the first "]" must stand directly before the last colon and the
// host is the text between the brackets; without one, the host must hold no
// colon. No other "[" or "]" may occur. The port may be empty ("1.2.3.4:").
// Nothing when the text has no such form (no colon, a bare IPv6 address,
// brackets without a port).
std::optional<HostPort> trySplitHostPort(std::string_view text);

// The forgiving split used for the TSConductor address: the strict split when
// it succeeds, else the whole text with every "[" and "]" removed from its
// ends, and no port. So "1.2.3.4:1234", "[::1]:47811", "::1", "[::1]" and a PC
// name all give a usable host; ":1234" gives an empty host.
HostPort splitHostPort(std::string_view text);

}  // namespace net
