// Who may see the map: the listen addresses, the access check by client
// address that runs before every request, and the access summary at start.
//
// Three levels, chosen on the command line: by default only this PC (the
// server listens on the loopback addresses only); with -lan also the private
// networks or the networks given as -lan=NETZ; with -extern every address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace web {

// Whether a client may be served, from its remote address text as the server
// reports it ("ip:port", "[ipv6]:port"). In this order: -extern allows all;
// a text without an IP is refused; loopback (127.0.0.0/8, ::1) is always
// allowed; without -lan everything else is refused; with it the client must
// lie in one of the -lan networks, or in the private networks when none were
// given. IPv4 clients (also as ::ffff:a.b.c.d) match only IPv4 networks, IPv6
// clients only IPv6 networks. Reads the global settings; any task, no lock.
bool clientAllowed(std::string_view remote);

// Most distinct refused addresses remembered (and logged). Further new
// addresses are still refused, but neither remembered nor logged, so a flood
// of addresses cannot grow memory or the log without bound.
inline constexpr size_t maxRefusedAddrs = 10000;

// Records a refused client address text; the first time for a text (while
// fewer than maxRefusedAddrs are recorded) logs
// "Zugriff von <ip> abgewiesen (nicht freigegeben, siehe -lan / -extern)."
// and returns true; else returns false. The test and the addition are one
// atomic step, so concurrent requests from one address log one line. Any task.
bool refusedOnce(const std::string& ipText);

// The access check for one request: nothing when the client is allowed;
// otherwise records the refusal (refusedOnce with the client's IP in text
// form, or the remote text as it is when it holds no IP) and returns the
// plain-text 403 "Zugriff nicht freigegeben". Any task.
std::optional<Response> refuse(const Request& req);

// Wraps a handler in the access check: refused requests get refuse()'s
// answer, all others go to `next`.
Handler withACL(Handler next);

// Listen addresses for the map port, in opening order: without -lan and
// -extern "127.0.0.1:<port>" and "[::1]:<port>", else ":<port>" (every
// address). Reads the global settings.
std::vector<std::string> listenAddrs(int port);

// Of the system's interface addresses (4 or 16 bytes each), the IPv4 ones
// (also IPv4-mapped) that are neither loopback nor link-local (169.254/16),
// as dotted texts in the given order, duplicates kept.
std::vector<std::string> ownIPv4Texts(const std::vector<std::vector<uint8_t>>& addrs);

// This PC's own IPv4 addresses (ownIPv4Texts of the system's list); empty
// when the system cannot list its interfaces.
std::vector<std::string> localIPv4s();

// Logs the access summary for the map port: with -extern the two warning
// lines; else with -lan the released networks, one line per own address
// (from `ownAddrs`) and the firewall hint; else the "nur auf diesem PC" line.
// Reads the global settings. Main task, start-up.
void describeAccess(int port, const std::vector<std::string>& ownAddrs);

// describeAccess with this PC's own addresses (localIPv4s).
void describeAccess(int port);

}  // namespace web
