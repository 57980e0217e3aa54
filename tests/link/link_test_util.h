// Helpers shared by the simulator link's tests: a log capture, a fresh live
// state, and a counter of published frames.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "console/log.h"
#include "state/state.h"
#include "web/subscribers.h"

namespace linktest {

// Captures finished log lines (without the "HH:MM:SS " time and the line feed)
// for its lifetime.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string_view s = line;
      if (s.size() >= 9 && s[2] == ':' && s[5] == ':') s.remove_prefix(9);
      if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
      lines_.emplace_back(s);
    });
  }
  ~LogCapture() { setLogSink({}); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(std::string_view text) const { return count(text) > 0; }
  size_t count(std::string_view text) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_)
      if (l == text) ++n;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Puts the live state and the bookkeeping back to program start.
inline void resetState(const char* mode = "push") {
  std::lock_guard lock(stateMu);
  state = State{};
  state.Mode = mode;
  book = SessionBook{};
  resetHintCount();
}

// Counts the frames published while it lives (up to the queue's capacity of
// 32; take() makes room again).
class FrameCounter {
 public:
  FrameCounter() : q_(std::make_shared<web::FrameQueue>(nullptr)) { web::subscribe(q_); }
  ~FrameCounter() { web::unsubscribe(q_); }
  // Takes and returns every frame published so far.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    while (auto f = q_->take()) out.push_back(*f);
    return out;
  }

 private:
  std::shared_ptr<web::FrameQueue> q_;
};

} // namespace linktest
