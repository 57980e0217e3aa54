// The built relay as a user starts it: start lines, the map answer, the
// fatal stop when the port is taken, help and a bad command line.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/http_client.h"
#include "support/process.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Runs the built program as a child process and judges it from outside, by its output, its exit
// code and its answers over HTTP. messages turns the output into lines without their time, so that
// expected texts can be compared exactly. Starts that should serve are followed up to a known line
// before the output is checked; fatal stops must end with code 1 once standard input is at its
// end. Ports come from freePort or from a socket that a test keeps open to hold the port.
std::string relay() { return builtProgram("Orvek_TSC_Trassenblick"); }

// Log lines without their "HH:MM:SS " time.
std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> v;
  std::regex line(R"((\d\d:\d\d:\d\d) (.*))");
  size_t start = 0;
  // Text after the last newline is left out, so output caught in the middle of a line adds no half
  // line.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string l = out.substr(start, nl - start);
    std::smatch m;
    v.push_back(std::regex_match(l, m, line) ? m[2].str() : "RAW " + l);
  }
  return v;
}

size_t indexOf(const std::vector<std::string>& v, const std::string& s) {
  // Gives v.size() when the line is missing, so a caller has to compare the result with the size
  // before using it.
  return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST(Startup, LinesInOrderAndTheMapAnswers) {
  struct Case {
    std::vector<std::string> args;
    std::string tscLine, mode;
  } cases[] = {
      {{}, "TSConductor: 127.0.0.1:47811 (Standard)", "push"},
      {{"-ip=::1"}, "TSConductor: [::1]:47811 (aus Startparametern)", "push"},
      {{"-port=1234"}, "TSConductor: 127.0.0.1:1234 (aus Startparametern)", "push"},
      {{"-mode=pull", "192.168.2.3", "1234"}, "TSConductor: 192.168.2.3:1234 (aus Startparametern)", "pull"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tscLine);
    uint16_t port = freePort();
    std::vector<std::string> args = c.args;
    args.push_back("-no-open");
    args.push_back("-http-port=" + std::to_string(port));
    Process p(relay(), args);
    std::string access = "Karte nur auf diesem PC erreichbar (für Tablet o. Ä. mit -lan starten).";
    // The access line is expected right after the map line, so once it has appeared the lines
    // checked below are in the output.
    p.waitFor(access, 10s);
    auto lines = messages(p.output());
    std::string mapLine = "Karte: http://localhost:" + std::to_string(port) + "/  (Modus: " + c.mode + ")";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.tscLine);
    size_t map = indexOf(lines, mapLine), acc = indexOf(lines, access);
    ASSERT_LT(map, lines.size()) << p.output();
    EXPECT_EQ(acc, map + 1) << p.output();
    auto state = httpGet(port, "/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_NE(state.body.find("\"mode\":\"" + c.mode + "\""), std::string::npos) << state.body;
  }
}

TEST(Startup, PortInUseEndsThroughTheFatalStop) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the system pick a free one at bind; getsockname then tells which.
  // The socket stays open until the relay has ended, or the port would be free again.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  Process p(relay(), {"-no-open", "-http-port=" + std::to_string(port)});  // standard input at end of file
  EXPECT_EQ(p.wait(10s), 1);
  auto lines = messages(p.output());
  // The text inside the brackets is left open: the check covers the beginning and the closing
  // bracket.
  std::string want = "Port " + std::to_string(port) + " ist belegt – läuft das Relay schon? (";
  bool found = false;
  for (const auto& l : lines) found |= l.starts_with(want) && l.ends_with(")");
  EXPECT_TRUE(found) << p.output();
  EXPECT_EQ(lines.back(), "RAW Zum Beenden Enter drücken.");
  close(s);
}

TEST(Startup, FatalStopWaitsForEnter) {
  Process p(relay(), {"-gibtsnicht"}, /*stdinEof=*/false);
  p.waitFor("Zum Beenden Enter drücken.", 10s);
  EXPECT_EQ(p.wait(300ms), -1);  // still waiting for the user
  // End of input ends the waiting just as Enter does, and the exit code is still 1.
  p.closeInput();
  EXPECT_EQ(p.wait(5s), 1);
}

TEST(Startup, HelpAndBadCommandLine) {
  {
    Process p(relay(), {"/?"});
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_TRUE(p.output().starts_with("Aufruf:  Orvek_TSC_Trassenblick [Optionen]")) << p.output();
    EXPECT_TRUE(p.output().ends_with("Orvek_TSC_Trassenblick 192.168.2.3 1234\n"));
  }
  {
    // One below the smallest allowed interval, 50.
    Process p(relay(), {"-interval=49"});
    EXPECT_EQ(p.wait(10s), 1);
    const std::string& out = p.output();
    EXPECT_TRUE(
        out.starts_with("Fehler in den Startparametern: ungültiges Intervall \"49\" (erlaubt 50–10000 ms)\n\nAufruf:"))
        << out;
    auto lines = messages(out);
    ASSERT_GE(lines.size(), 2u);
    // This line carries a time and the prompt after it does not, hence RAW on the last one alone.
    EXPECT_EQ(lines[lines.size() - 2], "Relay wurde nicht gestartet.");
    EXPECT_EQ(lines.back(), "RAW Zum Beenden Enter drücken.");
  }
}

}  // namespace

namespace {

// Only the first listen address must open: with the IPv6 loopback taken by
// another program the relay starts and serves on 127.0.0.1 without a word.
TEST(Startup, TakenIPv6LoopbackIsSkippedSilently) {
  int s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) GTEST_SKIP() << "no IPv6 on this machine";
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // A machine may have IPv6 sockets but no usable ::1; the test is then skipped instead of
  // failing.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
    close(s);
    GTEST_SKIP() << "cannot listen on ::1 here";
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin6_port);
  Process p(relay(), {"-no-open", "-http-port=" + std::to_string(port)});
  p.waitFor("Karte nur auf diesem PC erreichbar", 10s);
  // The socket on ::1 accepts no connection, so a status of 200 has to come from the relay.
  EXPECT_EQ(httpGet(static_cast<uint16_t>(port), "/state").status, 200);
  EXPECT_EQ(p.output().find("belegt"), std::string::npos) << p.output();
  close(s);
}

}  // namespace
