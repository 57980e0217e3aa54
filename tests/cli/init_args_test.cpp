// initArgs ends the process on help and on errors, so each case runs it in a
// forked child whose standard output is captured and whose standard input is
// empty (the fatal stop then ends at once).
#include "cli/args.h"
#include "console/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

namespace {

struct Outcome {
  int status = -1;  // exit status, or -1 when the child did not exit
  std::string out;
};

Outcome runInitArgs(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string prog = "relay";
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipeFd[2];
  if (pipe(pipeFd) != 0) return {};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFd[0]);
    dup2(pipeFd[1], STDOUT_FILENO);
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    cli::initArgs(static_cast<int>(argv.size() - 1), argv.data());
    std::string line = "zurück: " + settings.host + " " + std::to_string(settings.port) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    _exit(debugLogging() ? 3 : 2);
  }
  close(pipeFd[1]);
  Outcome o;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFd[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<size_t>(n));
  close(pipeFd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
  return o;
}

TEST(InitArgs, HelpPrintsUsageAndEndsWithZero) {
  Outcome o = runInitArgs({"/?"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, cli::usage() + "\n");
}

TEST(InitArgs, ErrorPrintsMessageUsageAndStopsWithOne) {
  Outcome o = runInitArgs({"-port=0"});
  EXPECT_EQ(o.status, 1);
  std::string head =
      "Fehler in den Startparametern: ungültiger Port \"0\" (erlaubt 1–65535)\n\n" + cli::usage() + "\n\n";
  ASSERT_EQ(o.out.substr(0, head.size()), head);
  EXPECT_TRUE(std::regex_match(
      o.out.substr(head.size()),
      std::regex("\\d\\d:\\d\\d:\\d\\d Relay wurde nicht gestartet\\.\nZum Beenden Enter drücken\\.\n")))
      << o.out.substr(head.size());
}

TEST(InitArgs, SuccessFillsTheGlobalSettingsAndReturns) {
  Outcome o = runInitArgs({"192.168.2.3", "1234", "-debug"});
  EXPECT_EQ(o.status, 3) << "returns, with debug logging switched on";
  EXPECT_EQ(o.out, "zurück: 192.168.2.3 1234\n");
}

}  // namespace
