// The relay's HTTP/1.1 server: listeners, one session per client connection,
// and the state stream.
//
// Everything runs on a small pool of I/O threads; an open event stream holds
// no thread. Handlers run on an I/O thread and must not block for long: an
// answer that takes long to build is handed back as Response::later and
// built by a few workers of its own, so that the I/O threads keep accepting
// and answering the other requests meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "console/result.h"
#include "web/http.h"

namespace web {

// The server's limits. A client that stalls is closed rather than held: a
// request must arrive whole (header and body) within requestTimeout of its
// first byte (of the connection's start, for its first request); a kept-alive
// connection may wait idleTimeout between requests, and an answer must be
// taken within idleTimeout too. At most maxConnections connections are open at
// once, event streams included; one beyond is accepted and closed at once.
// Event streams have no time limit once their header is taken (within
// idleTimeout, as any answer).
struct ServerOptions {
  // Keep-alive comment period of the state stream (fixed rate).
  std::chrono::milliseconds pingPeriod{15000};
  // Upper bound for a request body; larger requests are refused with 413.
  size_t maxBody = 1 << 20;
  std::chrono::milliseconds requestTimeout{30000};
  std::chrono::milliseconds idleTimeout{60000};
  size_t maxConnections = 512;
  // Pause of the accept loop after a failed accept (descriptors or memory
  // exhausted), so it waits for resources instead of spinning.
  std::chrono::milliseconds acceptPause{200};
  // Workers that build the answers handlers hand back as Response::later.
  unsigned workers = 2;
  // At most this many such answers wait for a worker or are being built at
  // once; a request beyond is answered 503 "Relay ausgelastet – bitte gleich
  // noch einmal versuchen" (with "Retry-After: 1") instead of waiting.
  size_t maxQueuedWork = 64;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens a listening socket on "ip:port", "[ipv6]:port" or ":port" (every
  // address, dual-stack where the system has IPv6). Port 0 picks a free port.
  // Fails with the system's reason; nothing is left half-open.
  Result<void> listen(const std::string& address);

  // Port of the i-th opened listener.
  uint16_t port(size_t i) const;
  size_t listenerCount() const;

  // Starts accepting on every opened listener with `threads` I/O threads, and
  // the workers. Returns at once.
  void start(unsigned threads);

  // Stops accepting and ends all sessions; joins the I/O threads and the
  // workers (an answer being built is finished first, and not sent). Used by
  // tests; the relay itself never stops its server.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
