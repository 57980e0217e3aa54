#include "web/subscribers.h"

#include <unordered_set>

#include "state/state.h"

namespace web {

namespace {
std::mutex subscribersMu;
std::unordered_set<std::shared_ptr<FrameQueue>> subscribers;
} // namespace

bool FrameQueue::offer(Frame f) {
  bool wasEmpty;
  {
    std::lock_guard lock(mu_);
    if (count_ == capacity) return false;
    wasEmpty = count_ == 0;
    ring_[(head_ + count_) % capacity] = std::move(f);
    ++count_;
  }
  if (wasEmpty && wake_) wake_();
  return true;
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
  std::lock_guard lock(subscribersMu);
  for (const auto& q : subscribers) q->offer(f);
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
