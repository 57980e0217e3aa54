// The state stream's subscriber set and broadcast.
//
// Each open event stream owns one FrameQueue with room for 32 frames and
// registers it in the subscriber set. broadcast() serialises the state once and
// offers the same frame to every queue; a full queue drops the frame for that
// stream only. Nothing here ever waits for a reader.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace web {

using Frame = std::shared_ptr<const std::string>;

class FrameQueue {
 public:
  static constexpr size_t capacity = 32;

  // `wake` is called after a frame was added to an empty queue, through the
  // wake executor when one is set (see setWakeExecutor), else directly by the
  // offering task; it must not block.
  explicit FrameQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  enum class Offer { added, addedToEmpty, dropped };

  // Adds the frame if there is room. Does not wake the reader: the caller
  // calls wake() for addedToEmpty.
  Offer offer(Frame f);

  void wake() const {
    if (wake_) wake_();
  }

  // Takes the oldest frame, or nothing when empty. Called by the owning stream.
  Frame take();

  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::array<Frame, capacity> ring_;
  size_t head_ = 0, count_ = 0;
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

} // namespace web

// The simulator link calls this after every change the page should see.
using web::broadcast;
