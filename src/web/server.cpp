#include "web/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <thread>
#include <vector>

#include "state/state.h"
#include "web/subscribers.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Splits a request target into path and query. An absolute-form target
// ("http://host/path") is reduced to its path.
void splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t start = target.find("://") + 3;
    size_t slash = target.find_first_of("/?", start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path.empty()) path = "/";
}

// ---------------------------------------------------------------------------
// The state stream on one connection: retry line and first frame, then
// frames from the queue and ": ping" comments at a fixed rate, as chunks.

class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(beast::tcp_stream stream, std::chrono::milliseconds pingPeriod)
      : stream_(std::move(stream)), timer_(stream_.get_executor()), pingPeriod_(pingPeriod) {}

  ~EventStream() {
    if (queue_ && !done_) unsubscribe(queue_);
  }

  void run(bool keepAlive) {
    auto self = shared_from_this();
    std::weak_ptr<EventStream> weak = self;
    auto exec = stream_.get_executor();
    queue_ = std::make_shared<FrameQueue>([weak, exec] {
      asio::post(exec, [weak] {
        if (auto s = weak.lock()) s->pump();
      });
    });
    subscribe(queue_);  // before the first frame is composed

    http::response<http::empty_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(keepAlive);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec;
    http::write_header(stream_.socket(), sr, ec);
    if (ec) return finish();

    pending_.push_back(std::make_shared<std::string>("retry: 2000\ndata: " + stateJSON() + "\n\n"));
    nextPing_ = std::chrono::steady_clock::now() + pingPeriod_;
    armTimer();
    watchClose();
    pump();
  }

 private:
  void armTimer() {
    timer_.expires_at(nextPing_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_) return;
      self->pingDue_ = true;
      self->nextPing_ += self->pingPeriod_;  // fixed rate, also while frames flow
      self->armTimer();
      self->pump();
    });
  }

  // A read that completes only when the client goes away (or sends junk,
  // which a stream has no use for).
  void watchClose() {
    stream_.socket().async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      self->watchClose();
    });
  }

  void pump() {
    if (done_ || writing_) return;
    do {
      while (Frame f = queue_->take()) pending_.push_back(std::move(f));
    } while (!queue_->idle());
    if (pingDue_) {
      static const Frame ping = std::make_shared<std::string>(": ping\n\n");
      pending_.push_back(ping);
      pingDue_ = false;
    }
    if (pending_.empty()) return;
    size_t size = 0;
    for (const auto& f : pending_) size += f->size();
    inFlight_.swap(pending_);
    pending_.clear();
    buffers_.clear();
    for (const auto& f : inFlight_) buffers_.emplace_back(asio::buffer(*f));
    writing_ = true;
    asio::async_write(stream_.socket(), http::make_chunk(buffers_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        self->inFlight_.clear();
                        if (ec) return self->finish();
                        self->pump();
                      });
  }

  void finish() {
    if (done_) return;
    done_ = true;
    unsubscribe(queue_);
    timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  std::chrono::milliseconds pingPeriod_;
  std::chrono::steady_clock::time_point nextPing_;
  std::shared_ptr<FrameQueue> queue_;
  std::vector<Frame> pending_, inFlight_;
  std::vector<asio::const_buffer> buffers_;
  std::array<char, 512> sink_;
  bool writing_ = false, pingDue_ = false, done_ = false;
};

// ---------------------------------------------------------------------------
// One client connection: read a request, route it, answer, repeat.

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Handler& handler, const ServerOptions& opt)
      : stream_(std::move(socket)), handler_(handler), opt_(opt) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
  }

  void run() { doRead(); }

 private:
  void doRead() {
    parser_.emplace();
    parser_->body_limit(opt_.maxBody);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return close();
    if (ec) {
      if (ec == http::error::body_limit) return reply(plainError(413, "Anfrage zu groß"), false);
      if (ec == asio::error::operation_aborted || ec == asio::error::connection_reset) return close();
      return reply(plainError(400, "400 Bad Request"), false);
    }
    const auto& msg = parser_->get();
    std::string_view path, query;
    splitTarget(msg.target(), path, query);
    Request req;
    req.method = std::string(msg.method_string());
    req.query = std::string(query);
    req.remote = remote_;
    auto decoded = percentDecode(path);
    if (!decoded) return reply(plainError(400, "400 Bad Request"), false);
    req.path = std::move(*decoded);
    bool keepAlive = msg.keep_alive();
    head_ = msg.method() == http::verb::head;
    Response res = handler_(req);
    if (res.eventStream) {
      if (head_) {  // the headers a stream would start with, and no stream
        res.set("Content-Type", "text/event-stream");
        res.set("Cache-Control", "no-cache");
        return reply(std::move(res), keepAlive);
      }
      std::make_shared<EventStream>(std::move(stream_), opt_.pingPeriod)->run(keepAlive);
      return;
    }
    reply(std::move(res), keepAlive);
  }

  // Writes the answer; to a HEAD request only its header, with the length the
  // body would have.
  void reply(Response res, bool keepAlive) {
    if (res.sharedBody) return replyShared(std::move(res), keepAlive);
    auto msg = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(res.status), 11);
    for (auto& [name, value] : res.headers) msg->set(name, value);
    msg->keep_alive(keepAlive);
    if (head_) {
      msg->content_length(res.body.size());
    } else {
      msg->body() = std::move(res.body);
      msg->prepare_payload();
    }
    http::async_write(stream_, *msg, [self = shared_from_this(), msg, keepAlive](beast::error_code ec, size_t) {
      if (ec || !keepAlive) return self->close();
      self->doRead();
    });
  }

  // The header, then the shared body bytes as they are (none for HEAD).
  void replyShared(Response res, bool keepAlive) {
    struct Out {
      http::response<http::empty_body> head;
      std::optional<http::response_serializer<http::empty_body>> sr;
      std::shared_ptr<const std::string> body;
    };
    auto out = std::make_shared<Out>();
    out->head.result(static_cast<http::status>(res.status));
    out->head.version(11);
    for (auto& [name, value] : res.headers) out->head.set(name, value);
    out->head.keep_alive(keepAlive);
    out->head.content_length(res.sharedBody->size());
    out->body = head_ ? nullptr : std::move(res.sharedBody);
    out->sr.emplace(out->head);
    http::async_write_header(stream_, *out->sr, [self = shared_from_this(), out, keepAlive](beast::error_code ec, size_t) {
      if (ec) return self->close();
      auto done = [self, out, keepAlive](beast::error_code ec2, size_t) {
        if (ec2 || !keepAlive) return self->close();
        self->doRead();
      };
      if (!out->body || out->body->empty()) return done({}, 0);
      asio::async_write(self->stream_, asio::buffer(*out->body), done);
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const Handler& handler_;
  const ServerOptions& opt_;
  std::string remote_;
  bool head_ = false;
};

} // namespace

// ---------------------------------------------------------------------------

struct Server::Impl {
  asio::io_context ioc;
  Handler handler;
  ServerOptions opt;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  void accept(tcp::acceptor& acc) {
    acc.async_accept(asio::make_strand(ioc), [this, &acc](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acc.is_open()) return;
      if (!ec) {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(socket), handler, opt)->run();
      }
      accept(acc);
    });
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt = options;
}

Server::~Server() { stop(); }

Result<void> Server::listen(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("ungültige Adresse " + address);
  std::string host = address.substr(0, colon);
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (...) {
    return fail("ungültiger Port in " + address);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto open = [&](const tcp::endpoint& ep, bool dualStack) -> beast::error_code {
    auto acc = std::make_unique<tcp::acceptor>(impl_->ioc);
    beast::error_code ec;
    acc->open(ep.protocol(), ec);
    if (ec) return ec;
#ifndef _WIN32
    // On Windows this option would let a second program take the port.
    acc->set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (dualStack) acc->set_option(asio::ip::v6_only(false), ec);
    acc->bind(ep, ec);
    if (ec) return ec;
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    impl_->acceptors.push_back(std::move(acc));
    return {};
  };

  beast::error_code ec;
  if (host.empty()) {
    ec = open(tcp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port)), true);
    if (ec) ec = open(tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port)), false);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return fail("ungültige Adresse " + host);
    ec = open(tcp::endpoint(addr, static_cast<uint16_t>(port)), false);
  }
  if (ec) return fail(ec.message());
  return {};
}

uint16_t Server::port(size_t i) const { return impl_->acceptors.at(i)->local_endpoint().port(); }

size_t Server::listenerCount() const { return impl_->acceptors.size(); }

void Server::start(unsigned threads) {
  impl_->work.emplace(impl_->ioc.get_executor());
  setWakeExecutor([ex = impl_->ioc.get_executor()](std::function<void()> job) { asio::post(ex, std::move(job)); });
  for (auto& acc : impl_->acceptors) impl_->accept(*acc);
  for (unsigned i = 0; i < std::max(1u, threads); ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void Server::stop() {
  if (!impl_) return;
  if (!impl_->threads.empty()) setWakeExecutor({});
  for (auto& acc : impl_->acceptors) {
    beast::error_code ec;
    acc->close(ec);
  }
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

} // namespace web
