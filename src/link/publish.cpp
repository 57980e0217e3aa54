#include "link/publish.h"

#include <memory>
#include <mutex>

namespace simlink {

namespace {

// Held only to swap or copy the pointer, never while the publisher runs, so a
// publisher may take any lock of its own.
std::mutex publisherMu;
std::shared_ptr<const std::function<void()>> publisher;

}  // namespace

void setStatePublisher(std::function<void()> publish) {
  auto next = publish ? std::make_shared<const std::function<void()>>(std::move(publish)) : nullptr;
  std::lock_guard lock(publisherMu);
  publisher = std::move(next);
}

void publishState() {
  std::shared_ptr<const std::function<void()>> p;
  {
    std::lock_guard lock(publisherMu);
    p = publisher;
  }
  if (p) (*p)();
}

}  // namespace simlink
