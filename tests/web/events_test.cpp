// The state stream: first frame, broadcast fan-out, pings, slow and closed
// clients, over real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>

#include <condition_variable>
#include <thread>

#include "state/state.h"
#include "support/http_client.h"
#include "support/raw_client.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/subscribers.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class EventsTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds ping = 15s) {
    router.add("/events", web::handleEvents);
    router.add("/state", web::handleState);
    server = std::make_unique<web::Server>([this](const web::Request& r) { return router(r); },
                                           web::ServerOptions{.pingPeriod = ping});
    ASSERT_TRUE(server->listen("127.0.0.1:0").has_value());
    server->start(2);
    port = server->port(0);
  }
  void TearDown() override {
    server.reset();  // ends the streams, which leave the subscriber set
    std::lock_guard lock(stateMu);
    state = State{};
  }
  // Waits until the subscriber count is `n` (streams register asynchronously).
  bool waitSubscribers(size_t n) {
    for (int i = 0; i < 400; ++i) {
      if (web::subscriberCount() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void setSpeed(double v) {
    {
      std::lock_guard lock(stateMu);
      state.Speed = v;
    }
    web::broadcast();
  }

  web::Router router;
  std::unique_ptr<web::Server> server;
  uint16_t port = 0;
};

TEST_F(EventsTest, StartsWithRetryAndCurrentState) {
  start();
  EventClient c("127.0.0.1", port);
  EXPECT_EQ(c.head().status, 200);
  EXPECT_EQ(c.head().header("content-type"), "text/event-stream");
  EXPECT_EQ(c.head().header("cache-control"), "no-cache");
  std::string first = "retry: 2000\ndata: " + stateJSON() + "\n\n";
  EXPECT_EQ(c.readUntil(first, 2s), first);
}

TEST_F(EventsTest, BroadcastsArriveInOrderAtEveryClient) {
  start();
  EventClient a("127.0.0.1", port), b("127.0.0.1", port);
  // The first frame is composed after the stream registered; wait for it so
  // that it holds the state from before the broadcasts.
  a.readUntil("\n\n", 2s);
  b.readUntil("\n\n", 2s);
  for (int i = 1; i <= 20; ++i) setSpeed(i);
  for (EventClient* c : {&a, &b}) {
    std::string got = c->readUntil("\"speed\":20,", 3s);
    size_t last = 0;
    for (int i = 1; i <= 20; ++i) {
      size_t pos = got.find("\"speed\":" + std::to_string(i) + ",");
      ASSERT_NE(pos, std::string::npos) << "frame " << i;
      EXPECT_GT(pos, last) << "frame " << i << "\n" << got;
      last = pos;
    }
    EXPECT_EQ(countOf(got, "data: "), 21u);  // first frame + 20
  }
}

// An HTTP/1.0 client cannot read chunks: its stream comes as plain frames
// and ends with the connection. Pings fall where they fall: a client held up
// by a busy machine may find several waiting, before or after a frame.
TEST_F(EventsTest, Http10ClientGetsFramesWithoutChunks) {
  start(200ms);
  RawClient c(port);
  ASSERT_TRUE(c.send("GET /events HTTP/1.0\r\n\r\n"));
  const std::string first = "retry: 2000\ndata: " + stateJSON() + "\n\n";
  std::string got = c.readUntil("\r\n\r\n" + first, 3s);
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  std::string head = got.substr(0, end + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  const std::string ping = ": ping\n\n";
  // Without the pings, the body is the frames as they are, nothing between.
  auto withoutPings = [&](std::string body) {
    for (size_t at; (at = body.find(ping)) != std::string::npos;) body.erase(at, ping.size());
    return body;
  };
  EXPECT_EQ(withoutPings(got.substr(end + 4)), first);

  ASSERT_TRUE(waitSubscribers(1));
  setSpeed(7);
  const std::string frame = "data: " + stateJSON() + "\n\n";
  std::string body;
  for (auto until = std::chrono::steady_clock::now() + 3s;
       (body.find(frame) == std::string::npos || countOf(body, ping) == 0) && std::chrono::steady_clock::now() < until;)
    body = c.readFor(20ms).substr(end + 4);
  EXPECT_GE(countOf(body, ping), 1u) << body;
  EXPECT_EQ(withoutPings(body), first + frame) << body;

  server.reset();
  EXPECT_TRUE(c.closedWithin(3s));
}

TEST_F(EventsTest, PingsAtAFixedRate) {
  start(200ms);
  // Timed from before the stream opens: a test held up after it opened may
  // find pings already waiting, none of them earlier than their time.
  const auto begin = std::chrono::steady_clock::now();
  EventClient c("127.0.0.1", port);
  ASSERT_TRUE(waitSubscribers(1));
  // Frames flowing every 30 ms neither hold the pings back nor bring more of
  // them: three pings come while they flow, no more than one per 200 ms. (A
  // busy machine may deliver them late or bunched, never more often.)
  std::atomic<bool> talking{true};
  std::thread talker([&] {
    for (int i = 0; talking; ++i) {
      setSpeed(i);
      std::this_thread::sleep_for(30ms);
    }
  });
  std::string got;
  while (countOf(got, ": ping\n\n") < 3 && std::chrono::steady_clock::now() - begin < 10s) {
    c.readFor(20ms);
    got += c.take();
  }
  const auto took = std::chrono::steady_clock::now() - begin;
  talking = false;
  talker.join();
  const size_t pings = countOf(got, ": ping\n\n");
  EXPECT_GE(pings, 3u) << got;
  EXPECT_LE(pings, static_cast<size_t>(took / 200ms) + 1) << "pings within " << (took / 1ms) << " ms";
  EXPECT_GE(countOf(got, "data: "), 3u) << "frames flowed in between";
}

TEST_F(EventsTest, StalledClientLosesFramesOthersGetAll) {
  start();
  {
    std::lock_guard lock(stateMu);
    state.Loco = std::string(60000, 'x');  // big frames fill the socket buffers quickly
  }
  EventClient stalled("127.0.0.1", port), reader("127.0.0.1", port);
  ASSERT_TRUE(waitSubscribers(2));
  reader.readUntil("\n\n", 5s);
  reader.take();           // the first frame
  const int frames = 400;  // ~24 MB: far more than socket buffers and 32 queued frames
  size_t received = 0;
  for (int i = 1; i <= frames; ++i) {
    setSpeed(i);
    // The reader keeps up: it has each frame before the next is sent.
    std::string got = reader.readUntil("\"speed\":" + std::to_string(i) + ",", 10s);
    ASSERT_NE(got.find("\"speed\":" + std::to_string(i) + ","), std::string::npos) << "frame " << i;
    received += countOf(got, "data: ");
    reader.take();
  }
  EXPECT_EQ(received, static_cast<size_t>(frames));
  std::string late = stalled.readFor(1500ms);
  size_t stalledFrames = countOf(late, "data: ");
  EXPECT_LT(stalledFrames, static_cast<size_t>(frames + 1));
  EXPECT_GT(stalledFrames, 0u);
}

TEST_F(EventsTest, ClosedClientIsRemovedWithoutABroadcast) {
  start();
  {
    EventClient c("127.0.0.1", port);
    ASSERT_TRUE(waitSubscribers(1));
    c.close();
  }
  EXPECT_TRUE(waitSubscribers(0));
}

TEST(FrameQueue, HoldsThirtyTwoAndDropsTheRest) {
  int wakes = 0;
  web::FrameQueue q([&] { ++wakes; });
  for (int i = 0; i < 40; ++i) {
    auto r = q.offer(std::make_shared<std::string>(std::to_string(i)));
    EXPECT_EQ(r, i == 0   ? web::FrameQueue::Offer::addedToEmpty
                 : i < 32 ? web::FrameQueue::Offer::added
                          : web::FrameQueue::Offer::dropped);
  }
  EXPECT_EQ(q.size(), 32u);
  web::subscribe(std::shared_ptr<web::FrameQueue>(&q, [](web::FrameQueue*) {}));
  EXPECT_EQ(wakes, 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(*q.take(), std::to_string(i));
  EXPECT_EQ(q.take(), nullptr);
  EXPECT_TRUE(q.idle());
  // broadcast wakes the idle reader once; it stays awake until it is idle again.
  web::broadcast();
  web::broadcast();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_FALSE(q.idle());  // frames are waiting: take them first
  q.take();
  q.take();
  EXPECT_TRUE(q.idle());
  web::broadcast();
  EXPECT_EQ(wakes, 2);
  web::unsubscribe(std::shared_ptr<web::FrameQueue>(&q, [](web::FrameQueue*) {}));
}

}  // namespace

namespace {

// The queue's lock-free hand-over under a real race: a producer offers as
// fast as it can, a consumer drains whenever it is woken. No frame may be
// lost without being counted as dropped, order must hold, and the consumer
// must never sleep while frames wait.
TEST(FrameQueue, FloodKeepsOrderAndCountsDrops) {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  web::FrameQueue q([&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_one();
  });
  const int total = 200000;
  int dropped = 0;
  bool producerDone = false;
  std::thread producer([&] {
    for (int i = 1; i <= total; ++i) {
      auto r = q.offer(std::make_shared<std::string>(std::to_string(i)));
      if (r == web::FrameQueue::Offer::dropped) ++dropped;
      if (r == web::FrameQueue::Offer::addedToEmpty) q.wake();
    }
    std::lock_guard lock(mu);
    producerDone = true;
    cv.notify_one();
  });
  int received = 0, last = 0;
  bool ordered = true, lostWake = false;
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return woken || producerDone; });
      if (!woken) {
        // Every wake was issued before the producer finished; an idle reader
        // with frames waiting and no wake means one got lost.
        lostWake = q.size() > 0;
        break;
      }
      woken = false;
    }
    do {
      while (web::Frame f = q.take()) {
        int v = std::stoi(*f);
        ordered &= v > last;
        last = v;
        ++received;
      }
    } while (!q.idle());
  }
  producer.join();
  EXPECT_FALSE(lostWake) << "the reader slept while frames waited";
  EXPECT_TRUE(ordered);
  EXPECT_EQ(received + dropped, total);
}

}  // namespace

namespace {

// Ping-pong: each frame is offered just as the reader, having taken the one
// before, declares itself idle, so the two race on every round. A wake lost
// in that race leaves the frame waiting and the producer times out.
TEST(FrameQueue, NoLostWakeWhenOfferRacesIdle) {
  std::atomic<int> received{0};
  std::atomic<bool> woken{false}, stop{false};
  web::FrameQueue q([&] { woken.store(true); });
  // Busy waits keep the race tight; a yield now and then lets the other
  // thread run on a machine with few cores.
  std::thread reader([&] {
    for (unsigned spin = 0; !stop; ++spin) {
      if (!woken.exchange(false)) {
        if (spin % 64 == 0) std::this_thread::yield();
        continue;
      }
      do {
        while (q.take()) ++received;
      } while (!q.idle());
    }
  });
  // Each round needs both threads on a core at once: on a busy machine (or
  // under a sanitizer) a round can take a millisecond, so the rounds stop
  // after 20 s; even then some ten thousand have raced.
  const int rounds = 200000;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const web::Frame frame = std::make_shared<std::string>("x");
  bool lost = false;
  for (int i = 1; i <= rounds && !lost && std::chrono::steady_clock::now() < until; ++i) {
    for (int spin = i % 7; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);  // vary the timing
    if (q.offer(frame) == web::FrameQueue::Offer::addedToEmpty) q.wake();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (unsigned spin = 1; received < i && !lost; ++spin) {
      if (spin % 64 == 0) std::this_thread::yield();
      lost = std::chrono::steady_clock::now() > deadline;
    }
  }
  stop = true;
  reader.join();
  EXPECT_FALSE(lost) << "a frame waited without a wake after " << received << " rounds";
}

}  // namespace
