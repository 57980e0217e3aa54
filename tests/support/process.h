// Runs a program of the project as a child process for end-to-end tests:
// standard input from /dev/null (or a pipe), standard output captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class Process {
 public:
  // Starts `program` with `args`; with `stdinEof` standard input is at end
  // of file, else it is a pipe that stays open until closeInput().
  Process(const std::string& program, const std::vector<std::string>& args, bool stdinEof = true);
  ~Process();  // kills the child if it still runs

  // Reads output until `text` has appeared or the time is up; returns all
  // output so far.
  std::string waitFor(const std::string& text, std::chrono::milliseconds limit);

  // Waits for the child to end; returns its exit status, or -1 on timeout.
  int wait(std::chrono::milliseconds limit);

  void closeInput();
  void kill();
  const std::string& output() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  void drain(int timeoutMs);
  pid_t pid_ = -1;
  int outFd_ = -1, inFd_ = -1;
  std::string out_;
  bool reaped_ = false;
  int status_ = -1;
};

// The path of a program built beside the tests (RELAY_BINARY_DIR).
std::string builtProgram(const std::string& relativePath);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();

}  // namespace testing_support
