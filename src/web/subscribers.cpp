#include "web/subscribers.h"

#include <unordered_set>
#include <vector>

#include "state/state.h"

namespace web {

namespace {
std::mutex subscribersMu;
std::unordered_set<std::shared_ptr<FrameQueue>> subscribers;
std::function<void(std::function<void()>)> wakeExecutor;  // set before serving starts
} // namespace

void setWakeExecutor(std::function<void(std::function<void()>)> run) { wakeExecutor = std::move(run); }

FrameQueue::Offer FrameQueue::offer(Frame f) {
  std::lock_guard lock(mu_);
  if (count_ == capacity) return Offer::dropped;
  bool wasEmpty = count_ == 0;
  ring_[(head_ + count_) % capacity] = std::move(f);
  ++count_;
  return wasEmpty ? Offer::addedToEmpty : Offer::added;
}

Frame FrameQueue::take() {
  std::lock_guard lock(mu_);
  if (count_ == 0) return nullptr;
  Frame f = std::move(ring_[head_]);
  head_ = (head_ + 1) % capacity;
  --count_;
  return f;
}

size_t FrameQueue::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

void subscribe(const std::shared_ptr<FrameQueue>& q) {
  std::lock_guard lock(subscribersMu);
  subscribers.insert(q);
}

void unsubscribe(const std::shared_ptr<FrameQueue>& q) {
  std::lock_guard lock(subscribersMu);
  subscribers.erase(q);
}

size_t subscriberCount() {
  std::lock_guard lock(subscribersMu);
  return subscribers.size();
}

void offerToAll(const Frame& f) {
  std::vector<std::shared_ptr<FrameQueue>> toWake;
  {
    std::lock_guard lock(subscribersMu);
    for (const auto& q : subscribers)
      if (q->offer(f) == FrameQueue::Offer::addedToEmpty) toWake.push_back(q);
  }
  if (toWake.empty()) return;
  auto wakeAll = [toWake = std::move(toWake)] {
    for (const auto& q : toWake) q->wake();
  };
  if (wakeExecutor) wakeExecutor(std::move(wakeAll));
  else wakeAll();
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

} // namespace web
