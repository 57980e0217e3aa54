// A small blocking HTTP/1.1 client over loopback for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace testing_support {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends one request ("GET /state") to host:port and reads the whole answer.
// Fails the calling test (throws std::runtime_error) on a socket error.
HttpAnswer httpRequest(const std::string& host, uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "");

inline HttpAnswer httpGet(uint16_t port, const std::string& target) {
  return httpRequest("127.0.0.1", port, "GET", target);
}

// An open "/events" stream: reads the chunked body as it arrives.
class EventClient {
 public:
  EventClient(const std::string& host, uint16_t port, const std::string& target = "/events");
  ~EventClient();

  // Status and headers of the answer (read by the constructor).
  const HttpAnswer& head() const;

  // Reads body bytes until `text` has arrived in total (counted from the start
  // of the body) or the time is up; returns everything read so far.
  std::string readUntil(const std::string& text, std::chrono::milliseconds limit);

  // Hands over the body read so far and forgets it, so long streams can be
  // read piece by piece.
  std::string take();

  // Reads whatever arrives within `limit`.
  std::string readFor(std::chrono::milliseconds limit);

  // Closes the connection.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Counts non-overlapping occurrences of `needle` in `hay`.
size_t countOf(const std::string& hay, const std::string& needle);

}  // namespace testing_support
