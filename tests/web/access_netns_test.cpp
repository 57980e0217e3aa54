// The built relay's access check, end to end, with real client addresses.
//
// Two private network namespaces joined by a veth pair: the relay runs in the
// server namespace (10.199.7.1, fd99:199:7::1), curl in the client namespace
// (10.199.7.2 and 10.199.7.50, fd99:199:7::2). These addresses exist only
// inside the two namespaces, which are removed when the test ends. Needs root,
// `ip` and `curl`; skips otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "support/http_client.h"
#include "support/process.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr int kPort = 18080;

std::string findTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string p = dir + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

struct Ran {
  int exit = -1;
  std::string out;
};

// Runs a shell command and collects its standard output.
Ran run(const std::string& cmd) {
  Ran r;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The two namespaces and their veth pair; removed in the destructor (the
// relay started inside is ended first by its Process).
class NetnsPair {
 public:
  NetnsPair() {
    std::string id = std::to_string(getpid());
    srv = "orvek-srv-" + id;
    cli = "orvek-cli-" + id;
    remove();
    ok = sh("ip netns add " + srv) && sh("ip netns add " + cli) &&
         sh("ip -n " + srv + " link add ovs" + id + " type veth peer name ovc" + id + " netns " + cli) &&
         sh("ip -n " + srv + " link set lo up") && sh("ip -n " + cli + " link set lo up") &&
         sh("ip -n " + srv + " addr add 10.199.7.1/24 dev ovs" + id) &&
         sh("ip -n " + cli + " addr add 10.199.7.2/24 dev ovc" + id) &&
         sh("ip -n " + cli + " addr add 10.199.7.50/24 dev ovc" + id) &&
         sh("ip -n " + srv + " link set ovs" + id + " up") && sh("ip -n " + cli + " link set ovc" + id + " up");
    ipv6 = ok && sh("ip -n " + srv + " addr add fd99:199:7::1/64 dev ovs" + id + " nodad") &&
           sh("ip -n " + cli + " addr add fd99:199:7::2/64 dev ovc" + id + " nodad");
  }
  ~NetnsPair() { remove(); }

  std::string srv, cli;
  bool ok = false, ipv6 = false;

 private:
  static bool sh(const std::string& cmd) { return run(cmd + " >/dev/null 2>&1").exit == 0; }
  void remove() {
    sh("ip netns del " + srv);
    sh("ip netns del " + cli);
  }
};

struct Answer {
  int status = 0;  // 0: no answer (nothing listens, or the time ran out)
  std::string body;
};

// One GET with curl, bounded to three seconds. `from` is a client address in
// the client namespace, or "lo" for the server's own loopback.
Answer get(const NetnsPair& ns, const std::string& from, const std::string& path) {
  bool v6 = from.find(':') != std::string::npos;
  std::string cmd = "ip netns exec ";
  if (from == "lo") {
    cmd += ns.srv + " curl -s --max-time 3 -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(kPort) + path;
  } else {
    std::string host = v6 ? "[fd99:199:7::1]" : "10.199.7.1";
    cmd += ns.cli + " curl -s -g --max-time 3 --interface " + from + " -w '\\n%{http_code}' http://" + host + ":" +
           std::to_string(kPort) + path;
  }
  Ran r = run(cmd + " 2>/dev/null");
  Answer a;
  size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::atoi(r.out.c_str() + nl + 1);
  a.body = r.out.substr(0, nl);
  return a;
}

struct Probe {
  std::string from;
  std::string path;
  int status;  // 200, 403, or 0 for no answer at all
};

struct ModeCase {
  std::vector<std::string> args;
  std::string lastSummaryLine;
  std::vector<Probe> probes;
  std::vector<std::string> refusedOnce;  // addresses with exactly one refusal line
};

TEST(AccessNetns, ClientsByAddressInEveryMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (findTool("ip").empty() || findTool("curl").empty()) GTEST_SKIP() << "needs the programs ip and curl";
  std::string relay = builtProgram("Orvek_TSC_Trassenblick");
  if (access(relay.c_str(), X_OK) != 0) GTEST_SKIP() << "relay not built: " << relay;
  NetnsPair ns;
  if (!ns.ok) GTEST_SKIP() << "network namespaces cannot be made here";

  const std::string v6 = "fd99:199:7::2";
  const std::vector<ModeCase> cases = {
      {{},
       "Karte nur auf diesem PC erreichbar (für Tablet o. Ä. mit -lan starten).",
       {{"lo", "/state", 200}, {"10.199.7.2", "/state", 0}, {v6, "/state", 0}},
       {}},
      {{"-lan"},
       "  (Windows-Firewall: Zugriff für private Netzwerke erlauben)",
       {{"lo", "/state", 200}, {"10.199.7.2", "/state", 200}, {"10.199.7.50", "/", 200}, {v6, "/state", 200}},
       {}},
      {{"-lan=10.199.7.50"},
       "  (Windows-Firewall: Zugriff für private Netzwerke erlauben)",
       {{"10.199.7.2", "/state", 403},
        {"10.199.7.2", "/events", 403},
        {"10.199.7.2", "/rail/info", 403},
        {"10.199.7.50", "/state", 200},
        {"lo", "/state", 200},
        {v6, "/state", 403},
        {v6, "/", 403}},
       {"10.199.7.2", v6}},
      {{"-extern", "-lan=192.168.0.0/16"},
       "         Die Karte hat keinen Passwortschutz. Nur verwenden, wenn das wirklich gewollt ist.",
       {{"10.199.7.2", "/state", 200}, {v6, "/state", 200}, {"lo", "/state", 200}},
       {}},
  };

  for (const ModeCase& c : cases) {
    std::string mode = c.args.empty() ? "default" : c.args[0];
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"netns", "exec", ns.srv, relay, "-no-open", "-http-port=" + std::to_string(kPort)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p(findTool("ip"), args);
    p.waitFor(c.lastSummaryLine, 10s);
    ASSERT_NE(p.output().find(c.lastSummaryLine), std::string::npos) << p.output();
    // The listeners start serving right after the summary; wait for them.
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
      up = get(ns, "lo", "/state").status == 200;
      if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << p.output();

    for (const Probe& pr : c.probes) {
      if (!ns.ipv6 && pr.from.find(':') != std::string::npos) continue;
      SCOPED_TRACE(pr.from + " " + pr.path);
      Answer a = get(ns, pr.from, pr.path);
      EXPECT_EQ(a.status, pr.status);
      if (pr.status == 403) {
        EXPECT_EQ(a.body, "Zugriff nicht freigegeben\n");
      }
    }

    // Every refusal was logged before its answer went out, so the lines are
    // in the output by now; drain what is there.
    p.waitFor("\x01never", 300ms);
    size_t refusals = countOf(p.output(), " abgewiesen (nicht freigegeben, siehe -lan / -extern).\n");
    size_t wantRefusals = 0;
    for (const std::string& addr : c.refusedOnce) {
      if (!ns.ipv6 && addr.find(':') != std::string::npos) continue;
      ++wantRefusals;
      EXPECT_EQ(
          countOf(p.output(), " Zugriff von " + addr + " abgewiesen (nicht freigegeben, siehe -lan / -extern).\n"), 1u)
          << p.output();
    }
    EXPECT_EQ(refusals, wantRefusals) << p.output();
    p.kill();
  }
  if (!ns.ipv6) std::printf("note: IPv6 addresses could not be set on the veth pair; IPv4 checked only\n");
}

}  // namespace
