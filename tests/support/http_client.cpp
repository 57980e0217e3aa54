/*
 * Sends HTTP requests over a plain TCP socket and decodes the answers, either in one go or as an
 * open stream. httpRequest reads until the server closes and then splits head from body.
 * EventClient keeps its connection and moves bytes through two buffers: received bytes land in
 * raw, and decoded text collects in body. Its constructor has to consume the head first, because
 * readUntil picks the decoding from the headers. Both ways share parseHead and dechunk.
 */
#include "support/http_client.h"

#include <boost/asio.hpp>

#include <stdexcept>

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a signed char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses status line and headers from `raw` (up to the blank line).
size_t parseHead(const std::string& raw, HttpAnswer& a) {
  size_t end = raw.find("\r\n\r\n");
  // An incomplete head leaves `a` untouched, so a caller can read more bytes and try again from
  // the start.
  if (end == std::string::npos) return std::string::npos;
  size_t lineEnd = raw.find("\r\n");
  std::string status = raw.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200. stoi
  // throws if there is no number there.
  a.status = std::stoi(status.substr(status.find(' ') + 1, 3));
  size_t pos = lineEnd + 2;
  // The last header line ends at `end` itself, so pos becomes end + 2 there and the loop stops
  // before the blank line. A repeated header name keeps its last value.
  while (pos < end) {
    size_t e = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, e - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers[lower(line.substr(0, colon))] = value;
    pos = e + 2;
  }
  return end + 4;
}

// Decodes as much of a chunked body as is complete; keeps the rest in `raw`.
void dechunk(std::string& raw, std::string& out, bool& ended) {
  // For "5\r\nhello\r\n" lineEnd is 1 and the size is 5, so 1 + 2 + 5 + 2 = 10 bytes make up the
  // whole chunk.
  for (;;) {
    size_t lineEnd = raw.find("\r\n");
    if (lineEnd == std::string::npos) return;
    // The size is hexadecimal: "1f" means 31 bytes. stoul stops at the first other character, so
    // an extension after ';' is ignored.
    size_t size = std::stoul(raw.substr(0, lineEnd), nullptr, 16);
    if (size == 0) {
      ended = true;
      return;
    }
    // A chunk is taken once its closing line break is there too. Until then it stays in `raw`, and
    // `out` grows by whole chunks.
    if (raw.size() < lineEnd + 2 + size + 2) return;
    out.append(raw, lineEnd + 2, size);
    raw.erase(0, lineEnd + 2 + size + 2);
  }
}

}  // namespace

HttpAnswer httpRequest(const std::string& host, uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address(host), port));
  // "Connection: close" makes the server end the connection after its answer, which is what ends
  // the read loop below.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  // A POST without a body still states a length of 0, so the server need not guess whether a body
  // follows.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  asio::write(sock, asio::buffer(req));
  std::string raw;
  boost::system::error_code ec;
  char buf[65536];
  for (;;) {
    // Bytes are appended before the error is looked at. End of file arrives as an error too, so it
    // is the normal way out of this loop.
    size_t n = sock.read_some(asio::buffer(buf), ec);
    raw.append(buf, n);
    if (ec) break;
  }
  HttpAnswer a;
  size_t bodyStart = parseHead(raw, a);
  if (bodyStart == std::string::npos) throw std::runtime_error("no HTTP answer: " + raw);
  std::string rest = raw.substr(bodyStart);
  if (lower(a.header("transfer-encoding")) == "chunked") {
    bool ended = false;
    dechunk(rest, a.body, ended);
  } else {
    a.body = rest;
  }
  return a;
}

struct EventClient::Impl {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  HttpAnswer head;
  std::string raw, body;
  bool ended = false;

  // Reads once with a deadline; returns false on timeout or end.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    char buf[65536];
    bool got = false;
    // The handler writes to buf and got on this stack frame, so the read must have finished before
    // the function returns.
    sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      raw.append(buf, n);
      // A read cancelled at the deadline leaves the stream open for the next.
      if (ec && ec != asio::error::operation_aborted) ended = true;
      got = true;
    });
    // An io_context that ran out of work stays stopped, and without restart() the next run would
    // return at once.
    ioc.restart();
    ioc.run_until(deadline);
    if (!got) {
      // On a timeout the pending read is cancelled and then run to completion, so its handler
      // cannot fire later on dead locals. If data won the race, it still lands in raw although the
      // result is false.
      sock.cancel();
      ioc.restart();
      ioc.run();
      return false;
    }
    return !ended;
  }
};

EventClient::EventClient(const std::string& host, uint16_t port, const std::string& target)
    : impl_(std::make_unique<Impl>()) {
  impl_->sock.connect(tcp::endpoint(asio::ip::make_address(host), port));
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: test\r\nAccept: text/event-stream\r\n\r\n";
  asio::write(impl_->sock, asio::buffer(req));
  // The five seconds cover the whole head, not a single read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t bodyStart;
  while ((bodyStart = parseHead(impl_->raw, impl_->head)) == std::string::npos) {
    if (!impl_->readSome(deadline)) {
      if (impl_->ended && parseHead(impl_->raw, impl_->head) != std::string::npos) break;
      throw std::runtime_error("no stream head: " + impl_->raw);
    }
  }
  // Parsed again because bodyStart is still npos when the loop was left by break.
  bodyStart = parseHead(impl_->raw, impl_->head);
  impl_->raw.erase(0, bodyStart);
  // Body bytes that came along with the head are kept: a plain body moves on to body, while
  // chunked bytes stay in raw for readUntil to decode.
  if (lower(impl_->head.header("transfer-encoding")) != "chunked") {
    impl_->body = impl_->raw;
    impl_->raw.clear();
  }
}

EventClient::~EventClient() = default;

const HttpAnswer& EventClient::head() const { return impl_->head; }

std::string EventClient::readUntil(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool chunked = lower(impl_->head.header("transfer-encoding")) == "chunked";
  for (;;) {
    // Decoding comes before waiting, since the wanted text may already sit in raw from an earlier
    // read.
    if (chunked) dechunk(impl_->raw, impl_->body, impl_->ended);
    if (impl_->body.find(text) != std::string::npos || impl_->ended) return impl_->body;
    if (std::chrono::steady_clock::now() >= deadline) return impl_->body;
    if (!impl_->readSome(deadline)) {
      // A failed read can still have delivered bytes, so they are moved to body before it is
      // returned.
      if (chunked) dechunk(impl_->raw, impl_->body, impl_->ended);
      if (!chunked) {
        impl_->body += impl_->raw;
        impl_->raw.clear();
      }
      return impl_->body;
    }
    if (!chunked) {
      impl_->body += impl_->raw;
      impl_->raw.clear();
    }
  }
}

// Later searches see new bytes alone, so a text cut in two by this call is no longer found.
std::string EventClient::take() { return std::exchange(impl_->body, std::string()); }

std::string EventClient::readFor(std::chrono::milliseconds limit) {
  // The search text starts with a NUL byte, which event text is not expected to contain, so the
  // read runs to the time limit or the end of the stream. A literal "\0never" would be cut to an
  // empty string.
  return readUntil(std::string(1, '\0') + "never", limit);
}

void EventClient::close() {
  // Errors are collected and ignored, so closing after the server has already gone does not throw.
  boost::system::error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_both, ec);
  impl_->sock.close(ec);
}

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Stepping past the whole match keeps matches apart: "aa" counts twice in "aaaa". The needle
  // must not be empty, or the position would never advance.
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace testing_support
