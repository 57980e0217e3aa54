/*
 * Starts a child program with its output on a pipe, and collects that output while waiting for a
 * text or for the child's end. All reading goes through drain(), which appends to out_ and sets
 * outFd_ to -1 at end of file. waitFor() and wait() call it in short steps against a deadline. The
 * reaped_ flag records that the child was collected, so that neither wait() nor kill() uses its
 * pid afterwards.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

Process::Process(const std::string& program, const std::vector<std::string>& args, bool stdinEof) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    if (stdinEof) {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    } else {
      dup2(in[0], 0);
    }
    dup2(out[1], 1);
    // Standard error shares the pipe, so output() holds both streams in the order written.
    dup2(out[1], 2);
    close(out[0]), close(in[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached when execv fails. _exit skips the exit handlers and buffered output copied from the
    // parent.
    _exit(127);
  }
  // The parent must give up its copy of the write end, or reading would never reach end of file.
  close(out[1]), close(in[0]);
  outFd_ = out[0];
  if (stdinEof)
    close(in[1]);
  else
    inFd_ = in[1];
}

Process::~Process() {
  kill();
  if (outFd_ >= 0) close(outFd_);
  if (inFd_ >= 0) close(inFd_);
}

void Process::drain(int timeoutMs) {
  if (outFd_ < 0) return;
  pollfd p{outFd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buf[65536];
  ssize_t n = read(outFd_, buf, sizeof buf);
  if (n > 0)
    out_.append(buf, static_cast<size_t>(n));
  else {
    close(outFd_);
    outFd_ = -1;
  }
}

std::string Process::waitFor(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(text) == std::string::npos && outFd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The wait is capped at 100 ms, after which text and deadline are checked again.
    drain(static_cast<int>(std::min<int64_t>(left.count(), 100)));
  }
  return out_;
}

int Process::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A child ended by a signal reports 128 plus its number, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // Reading while waiting keeps the pipe from filling up, which would block the child and stop
    // it from ending.
    drain(20);
  }
  while (outFd_ >= 0) drain(100);
  return status_;
}

void Process::closeInput() {
  if (inFd_ >= 0) close(inFd_);
  inFd_ = -1;
}

void Process::kill() {
  // Once reaped, the pid may belong to another process, so no signal is sent. The status collected
  // here is dropped, and a later wait() returns -1.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    reaped_ = true;
  }
}

std::string builtProgram(const std::string& relativePath) { return std::string(RELAY_BINARY_DIR) + "/" + relativePath; }

uint16_t freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which lets the kernel choose one. getsockname then reads the choice,
  // and closing the socket frees it for the program under test.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace testing_support
