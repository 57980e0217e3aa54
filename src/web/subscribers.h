// The state stream's subscriber set and broadcast.
//
// Each open event stream owns one FrameQueue with room for 32 frames and
// registers it in the subscriber set. broadcast() serialises the state once and
// offers the same frame to every queue; a full queue drops the frame for that
// stream only. Nothing here ever waits for a reader.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace web {

using Frame = std::shared_ptr<const std::string>;

// A single-producer, single-consumer ring of frames. The producer is
// broadcast (offers run one at a time under subscribersMu); the consumer is the
// owning stream. Neither side ever blocks the other: there is no lock, only
// atomics, so a reader that is descheduled at a bad moment cannot hold up a
// broadcast.
class FrameQueue {
 public:
  static constexpr size_t capacity = 32;

  // `wake` runs the reader after a frame was offered while the reader was
  // idle (see idle()); it must not block. It is called through the wake
  // executor when one is set (see setWakeExecutor), else directly.
  explicit FrameQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  enum class Offer { added, addedToEmpty, dropped };

  // Producer: adds the frame if there is room. addedToEmpty means the reader
  // was idle and must be woken (the caller calls wake()).
  Offer offer(Frame f);

  // Consumer: takes the oldest frame, or nothing when empty.
  Frame take();

  // Consumer, after take() gave nothing: declares the reader idle, so that the
  // next offer asks for a wake. Returns false when a frame arrived meanwhile
  // and the reader should take again.
  bool idle();

  void wake() const {
    if (wake_) wake_();
  }

  size_t size() const { return tail_.load() - head_.load(); }

 private:
  std::array<Frame, capacity> ring_;
  std::atomic<size_t> head_{0}, tail_{0};
  std::atomic<bool> idle_{true};  // the reader waits for a wake
  std::function<void()> wake_;
};

// Registers and removes a stream's queue (under subscribersMu).
void subscribe(const std::shared_ptr<FrameQueue>& q);
void unsubscribe(const std::shared_ptr<FrameQueue>& q);
size_t subscriberCount();

// Builds one frame "data: <state JSON>\n\n" and offers it to every open
// stream. Must not be called while holding stateMu.
void broadcast();

// Offers an already built frame (used by broadcast and by tests).
void offerToAll(const Frame& f);

// Where the readers of queues that became non-empty are woken: the server
// passes a function that runs a job on one of its I/O threads, so that a
// broadcast costs one hand-over instead of one per stream. Without it the
// broadcasting task wakes the readers itself.
void setWakeExecutor(std::function<void(std::function<void()>)> run);

}  // namespace web

// The simulator link calls this after every change the page should see.
using web::broadcast;
