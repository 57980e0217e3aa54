#include "web/subscribers.h"

#include <algorithm>
#include <vector>

#include "state/state.h"

namespace web {

namespace {
std::mutex subscribersMu;
// A plain array: broadcast walks it on every call, streams come and go rarely.
std::vector<std::shared_ptr<FrameQueue>> subscribers;
std::function<void(std::function<void()>)> wakeExecutor;  // set before serving starts
}  // namespace

void setWakeExecutor(std::function<void(std::function<void()>)> run) { wakeExecutor = std::move(run); }

FrameQueue::Offer FrameQueue::offer(Frame f) {
  size_t t = tail_.load(std::memory_order_relaxed);
  if (t - head_.load(std::memory_order_acquire) == capacity) return Offer::dropped;
  ring_[t % capacity] = std::move(f);  // the reader is done with this slot
  tail_.store(t + 1, std::memory_order_seq_cst);
  // Pairs with idle(): either this sees the reader idle and wakes it, or the
  // reader sees the new tail and takes the frame itself.
  return idle_.exchange(false, std::memory_order_seq_cst) ? Offer::addedToEmpty : Offer::added;
}

Frame FrameQueue::take() {
  size_t h = head_.load(std::memory_order_relaxed);
  if (h == tail_.load(std::memory_order_acquire)) return nullptr;
  Frame f = std::move(ring_[h % capacity]);
  head_.store(h + 1, std::memory_order_release);
  return f;
}

bool FrameQueue::idle() {
  idle_.store(true, std::memory_order_seq_cst);
  if (tail_.load(std::memory_order_seq_cst) == head_.load(std::memory_order_relaxed)) return true;
  // A frame slipped in. Take the wake back if its producer has not; if it
  // has, a wake is on its way and reading on now is harmless.
  idle_.exchange(false, std::memory_order_seq_cst);
  return false;
}

void subscribe(const std::shared_ptr<FrameQueue>& q) {
  std::lock_guard lock(subscribersMu);
  if (std::find(subscribers.begin(), subscribers.end(), q) == subscribers.end()) subscribers.push_back(q);
}

void unsubscribe(const std::shared_ptr<FrameQueue>& q) {
  std::lock_guard lock(subscribersMu);
  auto it = std::find(subscribers.begin(), subscribers.end(), q);
  if (it == subscribers.end()) return;
  *it = std::move(subscribers.back());
  subscribers.pop_back();
}

size_t subscriberCount() {
  std::lock_guard lock(subscribersMu);
  return subscribers.size();
}

void offerToAll(const Frame& f) {
  std::vector<std::shared_ptr<FrameQueue>> toWake;
  {
    std::lock_guard lock(subscribersMu);
    toWake.reserve(subscribers.size());
    for (const auto& q : subscribers)
      if (q->offer(f) == FrameQueue::Offer::addedToEmpty) toWake.push_back(q);
  }
  if (toWake.empty()) return;
  auto wakeAll = [toWake = std::move(toWake)] {
    for (const auto& q : toWake) q->wake();
  };
  if (wakeExecutor)
    wakeExecutor(std::move(wakeAll));
  else
    wakeAll();
}

void broadcast() {
  std::string json = stateJSON();  // takes and releases stateMu
  auto frame = std::make_shared<std::string>();
  frame->reserve(json.size() + 8);
  *frame += "data: ";
  *frame += json;
  *frame += "\n\n";
  offerToAll(frame);
}

}  // namespace web
