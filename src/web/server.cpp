#include "web/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "console/log.h"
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

// The answer to a request the parser refused, naming what was wrong.
std::string refusal(beast::error_code ec) {
  static constexpr std::pair<http::error, const char*> texts[] = {
      {http::error::bad_method, "ungültige Methode"},
      {http::error::bad_target, "ungültiges Ziel"},
      {http::error::bad_version, "ungültige HTTP-Version"},
      {http::error::bad_field, "ungültige Kopfzeile"},
      {http::error::bad_value, "ungültige Kopfzeile"},
      {http::error::bad_line_ending, "ungültiges Zeilenende"},
      {http::error::header_limit, "Kopf zu groß"},
      {http::error::bad_content_length, "ungültige Content-Length"},
      {http::error::bad_transfer_encoding, "ungültiges Transfer-Encoding"},
      {http::error::bad_chunk, "ungültiger Chunk"},
      {http::error::bad_chunk_extension, "ungültiger Chunk"},
      {http::error::partial_message, "Anfrage abgebrochen"},
  };
  for (const auto& [e, text] : texts)
    if (ec == e) return std::string("Anfrage nicht lesbar: ") + text;
  return "Anfrage nicht lesbar: Aufbau ungültig";
}

// The workers that build the answers handlers hand back as Response::later:
// a fixed pool, and a count of the answers waiting or being built that never
// exceeds the bound.
class Workers {
 public:
  Workers(unsigned threads, size_t bound) : pool_(std::max(1u, threads)), bound_(bound) {}

  // Builds an answer on a worker and hands it to `then` there, once it no
  // longer counts against the bound (so a client that has its answer finds
  // the room free again); false, without building it, when `bound` answers
  // wait or are being built already. `build` must not throw. Any task.
  bool submit(std::function<Response()> build, std::function<void(Response)> then) {
    if (busy_.fetch_add(1) >= bound_) {
      busy_.fetch_sub(1);
      return false;
    }
    asio::post(pool_, [this, build = std::move(build), then = std::move(then)] {
      Response res = build();
      busy_.fetch_sub(1);
      then(std::move(res));
    });
    return true;
  }

  // Waits for the jobs taken so far and ends the workers.
  void join() { pool_.join(); }

 private:
  asio::thread_pool pool_;
  size_t bound_;
  std::atomic<size_t> busy_{0};
};

// One open connection, counted against ServerOptions::maxConnections while
// it is held. Passed from the request session to the event stream.
class Slot {
 public:
  Slot() = default;
  explicit Slot(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) {}
  Slot(Slot&& o) noexcept : count_(std::move(o.count_)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<size_t>> count_;
};

// ---------------------------------------------------------------------------
// The state stream on one connection: retry line and first frame, then
// frames from the queue and ": ping" comments at a fixed rate, as chunks; to
// an HTTP/1.0 client without chunks, the stream ending with the connection.
// Only its header has a time limit; a client that reads no frames loses them
// (its queue is full), never the connection.

class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(beast::tcp_stream stream, const ServerOptions& opt, Slot slot)
      : stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        pingPeriod_(opt.pingPeriod),
        headerTimeout_(opt.idleTimeout),
        slot_(std::move(slot)) {}

  ~EventStream() {
    if (queue_ && !done_) unsubscribe(queue_);
  }

  // Subscribes, then writes the header like any answer: it must be taken
  // within the answer time (ServerOptions::idleTimeout), else the connection
  // is closed. Then the first frame, and the stream without a time limit.
  void run(bool keepAlive, bool chunked) {
    chunked_ = chunked;
    auto self = shared_from_this();
    std::weak_ptr<EventStream> weak = self;
    auto exec = stream_.get_executor();
    queue_ = std::make_shared<FrameQueue>([weak, exec] {
      asio::post(exec, [weak] {
        if (auto s = weak.lock()) s->pump();
      });
    });
    subscribe(queue_);  // before the first frame is composed

    head_.result(http::status::ok);
    head_.version(11);
    head_.set(http::field::content_type, "text/event-stream");
    head_.set(http::field::cache_control, "no-cache");
    head_.keep_alive(keepAlive && chunked);
    head_.chunked(chunked);
    headWriter_.emplace(head_);
    writing_ = true;  // no frame before the header
    stream_.expires_after(headerTimeout_);
    http::async_write_header(stream_, *headWriter_, [self](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->stream_.expires_never();
      if (ec || self->done_) return self->finish();
      self->pending_.push_back(std::make_shared<std::string>("retry: 2000\ndata: " + stateJSON() + "\n\n"));
      self->nextPing_ = std::chrono::steady_clock::now() + self->pingPeriod_;
      self->armTimer();
      self->watchClose();
      self->pump();
    });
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
    inFlight_.swap(pending_);
    pending_.clear();
    buffers_.clear();
    for (const auto& f : inFlight_) buffers_.emplace_back(asio::buffer(*f));
    writing_ = true;
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->inFlight_.clear();
      if (ec) return self->finish();
      self->pump();
    };
    if (chunked_)
      asio::async_write(stream_.socket(), http::make_chunk(buffers_), std::move(done));
    else
      asio::async_write(stream_.socket(), buffers_, std::move(done));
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
  std::chrono::milliseconds pingPeriod_, headerTimeout_;
  std::chrono::steady_clock::time_point nextPing_;
  http::response<http::empty_body> head_;
  std::optional<http::response_serializer<http::empty_body>> headWriter_;
  std::shared_ptr<FrameQueue> queue_;
  std::vector<Frame> pending_, inFlight_;
  std::vector<asio::const_buffer> buffers_;
  std::array<char, 512> sink_;
  Slot slot_;
  bool writing_ = false, pingDue_ = false, done_ = false, chunked_ = true;
};

// ---------------------------------------------------------------------------
// One client connection: read a request, route it, answer, repeat. Each
// request must arrive within requestTimeout; between requests the connection
// waits idleTimeout at most, and each answer must be taken within it.

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Handler& handler, const ServerOptions& opt, Workers& workers, Slot slot)
      : stream_(std::move(socket)), handler_(handler), opt_(opt), workers_(workers), slot_(std::move(slot)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
  }

  void run() { readRequest(); }

 private:
  // Waits for the first byte of the next request on a kept-alive connection.
  void awaitRequest() {
    if (buffer_.size() > 0) return readRequest();  // it came with the last one
    stream_.expires_after(opt_.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->readRequest();
    });
  }

  void readRequest() {
    parser_.emplace();
    parser_->body_limit(opt_.maxBody);
    stream_.expires_after(opt_.requestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  // The handler's answer (or that of `later`, when given); an exception
  // either throws is logged and answered 500, so it never reaches the thread.
  Response route(const Request& req, const std::function<Response()>& later = {}) {
    try {
      return later ? later() : handler_(req);
    } catch (const std::exception& e) {
      logf("HTTP: %s %s fehlgeschlagen: %s", req.method, req.path, e.what());
    } catch (...) {
      logf("HTTP: %s %s fehlgeschlagen", req.method, req.path);
    }
    return plainError(500, "500 Interner Fehler");
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout) return close();
    if (ec) {
      if (ec == http::error::body_limit) return reply(plainError(413, "Anfrage zu groß"), false);
      if (ec == asio::error::operation_aborted || ec == asio::error::connection_reset) return close();
      return reply(plainError(400, "400 " + refusal(ec)), false);
    }
    const auto& msg = parser_->get();
    std::string_view path, query;
    splitTarget(msg.target(), path, query);
    Request req;
    req.method = std::string(msg.method_string());
    req.query = std::string(query);
    req.remote = remote_;
    auto decoded = percentDecode(path);
    if (!decoded) return reply(plainError(400, "400 Anfrage nicht lesbar: ungültige %-Kodierung im Pfad"), false);
    req.path = std::move(*decoded);
    bool keepAlive = msg.keep_alive();
    bool chunked = msg.version() >= 11;  // an HTTP/1.0 client cannot read chunks
    head_ = msg.method() == http::verb::head;
    Response res = route(req);
    if (res.later) return defer(std::move(req), std::move(res.later), keepAlive);
    if (res.eventStream) {
      if (head_) {  // the headers a stream would start with, and no stream
        res.set("Content-Type", "text/event-stream");
        res.set("Cache-Control", "no-cache");
        return reply(std::move(res), keepAlive);
      }
      std::make_shared<EventStream>(std::move(stream_), opt_, std::move(slot_))->run(keepAlive, chunked);
      return;
    }
    reply(std::move(res), keepAlive);
  }

  // Has a worker build the answer, which is then written from this
  // connection's strand; the connection reads nothing meanwhile. When the
  // workers have too much to do, 503 at once.
  void defer(Request req, std::function<Response()> later, bool keepAlive) {
    auto self = shared_from_this();
    auto build = [self, req = std::move(req), later = std::move(later)] {
      Response res = self->route(req, later);
      res.later = nullptr;
      return res;
    };
    auto send = [self, keepAlive](Response res) {
      asio::post(self->stream_.get_executor(),
                 [self, res = std::move(res), keepAlive]() mutable { self->reply(std::move(res), keepAlive); });
    };
    if (workers_.submit(std::move(build), std::move(send))) return;
    Response busy = plainError(503, "Relay ausgelastet – bitte gleich noch einmal versuchen");
    busy.set("Retry-After", "1");
    reply(std::move(busy), keepAlive);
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
    stream_.expires_after(opt_.idleTimeout);
    http::async_write(stream_, *msg, [self = shared_from_this(), msg, keepAlive](beast::error_code ec, size_t) {
      if (ec || !keepAlive) return self->close();
      self->awaitRequest();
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
    stream_.expires_after(opt_.idleTimeout);
    http::async_write_header(stream_, *out->sr,
                             [self = shared_from_this(), out, keepAlive](beast::error_code ec, size_t) {
                               if (ec) return self->close();
                               auto done = [self, out, keepAlive](beast::error_code ec2, size_t) {
                                 if (ec2 || !keepAlive) return self->close();
                                 self->awaitRequest();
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
  Workers& workers_;
  Slot slot_;
  std::string remote_;
  bool head_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------

struct Server::Impl {
  // Open connections; shared with their slots, which may end after the
  // server.
  std::shared_ptr<std::atomic<size_t>> open = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<bool> full{false};  // the last connection was refused for the cap
  asio::io_context ioc;
  Handler handler;
  ServerOptions opt;
  // A listening socket with its retry timer. Both live on a strand of
  // their own: the accept handlers and stop() touch them only there.
  struct Listener {
    explicit Listener(asio::io_context& ioc) : strand(asio::make_strand(ioc)), acceptor(strand), pause(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    asio::steady_timer pause;
    bool failing = false;  // the last accept failed
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<Workers> workers;  // from start() on

  // Accepts for ever. A failed accept (descriptors or memory exhausted) is
  // logged once per run of failures and retried after a pause.
  void accept(Listener& l) {
    l.acceptor.async_accept(asio::make_strand(ioc), [this, &l](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) return;
      if (ec) {
        if (!l.failing) logf("HTTP: Verbindung nicht angenommen: %s", ec.message());
        l.failing = true;
        l.pause.expires_after(opt.acceptPause);
        l.pause.async_wait([this, &l](beast::error_code e) {
          if (!e && l.acceptor.is_open()) accept(l);
        });
        return;
      }
      l.failing = false;
      try {
        serve(std::move(socket));
      } catch (const std::exception& e) {  // out of memory
        logf("HTTP: Verbindung nicht angenommen: %s", e.what());
      }
      accept(l);
    });
  }

  void serve(tcp::socket socket) {
    if (open->fetch_add(1) >= opt.maxConnections) {
      open->fetch_sub(1);
      if (!full.exchange(true))
        logf("HTTP: mehr als %d offene Verbindungen – weitere werden geschlossen", opt.maxConnections);
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    Slot slot(open);
    full = false;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), handler, opt, *workers, std::move(slot))->run();
  }

  // An I/O thread: runs the handlers until the server stops. An exception
  // that escapes a handler is logged and the thread goes on.
  void runThread() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        logf("HTTP: Fehler: %s", e.what());
      } catch (...) {
        logf("HTTP: Fehler");
      }
    }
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
    auto listener = std::make_unique<Impl::Listener>(impl_->ioc);
    tcp::acceptor* acc = &listener->acceptor;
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
    impl_->listeners.push_back(std::move(listener));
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

uint16_t Server::port(size_t i) const { return impl_->listeners.at(i)->acceptor.local_endpoint().port(); }

size_t Server::listenerCount() const { return impl_->listeners.size(); }

void Server::start(unsigned threads) {
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->workers.emplace(impl_->opt.workers, impl_->opt.maxQueuedWork);
  setWakeExecutor([ex = impl_->ioc.get_executor()](std::function<void()> job) { asio::post(ex, std::move(job)); });
  for (auto& l : impl_->listeners) impl_->accept(*l);
  for (unsigned i = 0; i < std::max(1u, threads); ++i) impl_->threads.emplace_back([this] { impl_->runThread(); });
}

void Server::stop() {
  if (!impl_) return;
  if (!impl_->threads.empty()) setWakeExecutor({});
  for (auto& l : impl_->listeners) {
    auto close = [&l] {
      beast::error_code ec;
      l->acceptor.close(ec);
      l->pause.cancel();
    };
    if (impl_->threads.empty()) {
      close();
      continue;
    }
    // While the I/O threads run, an accept handler may be re-arming the
    // acceptor: it is closed on its strand, and stop() waits for that.
    std::promise<void> closed;
    asio::post(l->strand, [&] {
      close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  if (impl_->workers) impl_->workers->join();
}

}  // namespace web
