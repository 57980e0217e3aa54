/*
 * Decides for each request whether its client may be served, and at start where to listen and what
 * to log about it. A request enters through withACL, which asks refuse; that calls clientAllowed
 * and, on a no, refusedOnce, before the wrapped handler can run. listenAddrs and describeAccess
 * read the same settings as clientAllowed, so sockets, check and log follow one set of switches.
 * The set of refused addresses is shared by concurrent requests.
 */
#include "web/access.h"

#include <mutex>
#include <unordered_set>

#include "cli/settings.h"
#include "console/format.h"
#include "console/log.h"
#include "net/ipnet.h"
#include "platform/platform.h"

namespace web {

namespace {

std::mutex refusedMu;
std::unordered_set<std::string> refusedAddrs;  // guarded by refusedMu; only grows

}  // namespace

bool clientAllowed(std::string_view remote) {
  if (settings.extern_) return true;
  auto ip = net::remoteIP(remote);
  if (!ip) return false;
  // Tested before the -lan switch, so this PC keeps access at the default level too.
  if (net::isLoopback(*ip)) return true;
  if (!settings.lan) return false;
  const std::vector<IpNet>& nets = settings.lanNets.empty() ? net::privateNets() : settings.lanNets;
  for (const IpNet& n : nets)
    if (net::contains(n, *ip)) return true;
  return false;
}

bool refusedOnce(const std::string& ipText) {
  {
    std::lock_guard lock(refusedMu);
    // Tested before the insert, so the set stops at maxRefusedAddrs; from then on known and new
    // addresses alike give false.
    if (refusedAddrs.size() >= maxRefusedAddrs) return false;
    if (!refusedAddrs.insert(ipText).second) return false;
  }
  // Logged after the lock is released, so writing the line does not hold up other refusals.
  logf("Zugriff von %s abgewiesen (nicht freigegeben, siehe -lan / -extern).", ipText);
  return true;
}

std::optional<Response> refuse(const Request& req) {
  if (clientAllowed(req.remote)) return std::nullopt;
  // Recorded without the port, which differs between connections and would make each one a new
  // entry.
  auto ip = net::remoteIP(req.remote);
  refusedOnce(ip ? net::ipText(*ip) : req.remote);
  return plainError(403, "Zugriff nicht freigegeben");
}

Handler withACL(Handler next) {
  return [next = std::move(next)](const Request& req) -> Response {
    if (auto refused = refuse(req)) return std::move(*refused);
    return next(req);
  };
}

std::vector<std::string> listenAddrs(int port) {
  if (settings.lan || settings.extern_) return {format(":%d", port)};
  return {format("127.0.0.1:%d", port), format("[::1]:%d", port)};
}

std::vector<std::string> ownIPv4Texts(const std::vector<std::vector<uint8_t>>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (a.size() != 4 && a.size() != 16) continue;
    IpAddr ip;
    ip.size = static_cast<uint8_t>(a.size());
    std::copy(a.begin(), a.end(), ip.bytes.begin());
    ip = net::unmap(ip);
    if (!ip.isV4() || ip.bytes[0] == 127 || (ip.bytes[0] == 169 && ip.bytes[1] == 254)) continue;
    out.push_back(net::ipText(ip));
  }
  return out;
}

std::vector<std::string> localIPv4s() {
  auto addrs = platform::interfaceAddresses();
  if (!addrs) return {};
  return ownIPv4Texts(*addrs);
}

void describeAccess(int port, const std::vector<std::string>& ownAddrs) {
  if (settings.extern_) {
    logf(
        "ACHTUNG: Karte ist für ALLE Adressen freigegeben (-extern) – auch aus dem Internet, falls der Router "
        "den Port %d weiterleitet.",
        port);
    logf("         Die Karte hat keinen Passwortschutz. Nur verwenden, wenn das wirklich gewollt ist.");
    return;
  }
  if (!settings.lan) {
    logf("Karte nur auf diesem PC erreichbar (für Tablet o. Ä. mit -lan starten).");
    return;
  }
  std::string who = "Geräte im Heimnetz (private Adressen)";
  if (!settings.lanNets.empty()) {
    who.clear();
    for (const IpNet& n : settings.lanNets) {
      if (!who.empty()) who += ", ";
      who += net::cidrText(n);
    }
  }
  logf("Karte zusätzlich freigegeben für: %s", who);
  for (const std::string& a : ownAddrs) logf("  im Heimnetz erreichbar unter http://%s:%d/", a, port);
  logf("  (Windows-Firewall: Zugriff für private Netzwerke erlauben)");
}

void describeAccess(int port) { describeAccess(port, localIPv4s()); }

}  // namespace web
