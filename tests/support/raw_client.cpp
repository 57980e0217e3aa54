/*
 * Sends bytes exactly as given over a loopback TCP connection and gathers whatever comes back. The
 * read methods share one buffer, in_, which is never emptied, so a text that arrived earlier is
 * found at once. readOnce() does the receiving and sets closed_ when the peer ends, which stops
 * the loops before their deadline.
 */
#include "support/raw_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testing_support {

RawClient::RawClient(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect");
  }
  int one = 1;
  // Without this, small pieces sent one after another could be held back and merged by the kernel.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close(), such as the destructor's, do nothing.
  fd_ = -1;
}

bool RawClient::send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // send may take part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a broken
    // connection into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool RawClient::readOnce(int ms) {
  if (fd_ < 0 || closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A false result here means no data within the time. The connection may still be open, so
  // callers look at closed_.
  if (poll(&p, 1, ms) <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  // Zero is an orderly close by the peer, and a negative result such as a reset counts as closed
  // too.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RawClient::readUntil(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (in_.find(text) == std::string::npos && !closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    readOnce(static_cast<int>(left.count()));
  }
  return in_;
}

std::string RawClient::readFor(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    readOnce(static_cast<int>(left.count()));
  }
  return in_;
}

bool RawClient::closedWithin(std::chrono::milliseconds limit) {
  // Pending bytes have to be read before the end of the stream shows, so this also adds them to
  // in_.
  readFor(limit);
  return closed_;
}

}  // namespace testing_support
