// Plain request and response records shared by the HTTP server and the route
// handlers, so handlers can be written and tested without sockets.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

struct Request {
  std::string method;  // as sent; every route treats all methods alike
  std::string path;    // the path of the target, still percent-encoded as sent
  std::string query;   // text after "?", without it
  std::string remote;  // client address as "ip:port" or "[ipv6]:port"
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is these bytes instead of `body`: an answer that is
  // kept and sent many times goes out without a copy. Never changed once set.
  std::shared_ptr<const std::string> sharedBody;
  // Set by the state stream's handler: the server then keeps the connection
  // as an event stream instead of writing this response.
  bool eventStream = false;
  // Set by a handler whose answer takes long to build: the server calls it on
  // one of its workers, off the I/O threads, and sends what it returns instead
  // of this response (a `later` in that answer is not called again). When too
  // many such answers wait already, the server answers 503 without calling it
  // (ServerOptions::maxQueuedWork). It may run on any task, after the handler
  // has returned, so it holds what it needs itself.
  std::function<Response()> later;

  void set(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

  // The body's bytes, wherever they are held.
  std::string_view bodyText() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }
};

using Handler = std::function<Response(const Request&)>;

// The answer as the client gets it: `later`'s answer when it is set, else
// `r` itself. For callers without a server (tests, fuzzing).
Response settle(Response r);

// The plain-text error answer: the status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and the
// message followed by a line feed.
Response plainError(int status, std::string_view message);

// Decodes %XX escapes. A malformed escape fails the whole text, or with
// `keepMalformed` stays as it is.
std::optional<std::string> percentDecode(std::string_view s, bool keepMalformed = false);

// A decoded request path written for a URL again: "/", letters, digits and
// - . _ ~ ! $ & ' ( ) * + , ; = : @ as they are, every other byte (also "%",
// "?", "#", blanks, control and non-ASCII bytes) as %XX with upper-case hex.
// percentDecode gives `path` back.
std::string encodePath(std::string_view path);

// A query as sent, safe to write into a URL: its escapes and the characters a
// query may hold stay as they are; any other byte becomes %XX.
std::string encodeQuery(std::string_view query);

// Splits a request target into path and query (the text after the first "?",
// without it). An absolute-form target ("http://host/path") is reduced to its
// path; an empty path is "/". The views point into `target`.
void splitTarget(std::string_view target, std::string_view& path, std::string_view& query);

// Value of one query parameter ("bbox" in "bbox=1,2,3,4"), percent-decoded;
// nothing when absent.
std::optional<std::string> queryParam(std::string_view query, std::string_view name);

}  // namespace web
