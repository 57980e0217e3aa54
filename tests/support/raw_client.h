// A raw TCP client over loopback for tests that send bytes the HTTP client
// would not (partial requests, other protocol versions) or watch when the
// server closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testing_support {

class RawClient {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
  explicit RawClient(uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends all bytes; false when the connection is gone.
  bool send(const std::string& bytes);

  // Reads until `text` is among the bytes read so far, the connection ends or
  // the time is up; returns everything read so far.
  std::string readUntil(const std::string& text, std::chrono::milliseconds limit);

  // Reads whatever arrives within `limit`; returns everything read so far.
  std::string readFor(std::chrono::milliseconds limit);

  // Whether the server ended the connection (end of stream or reset) by now,
  // reading for at most `limit`.
  bool closedWithin(std::chrono::milliseconds limit);

  bool closed() const { return closed_; }
  const std::string& received() const { return in_; }
  void close();

 private:
  // Waits up to `ms` for bytes and reads them; false when none came.
  bool readOnce(int ms);
  int fd_ = -1;
  bool closed_ = false;
  std::string in_;
};

}  // namespace testing_support
