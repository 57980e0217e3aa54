// Helpers shared by the simulator link's tests: a log capture, a fresh live
// state, a recorder of published frames, and a wait with a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "console/log.h"
#include "link/publish.h"
#include "state/state.h"

namespace linktest {

// Polls `done` every 5 ms until it holds (true) or `limit` has passed (false).
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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

// Stands in for the web layer while it lives: records the state as JSON each
// time the link publishes it.
class FrameCounter {
 public:
  FrameCounter() {
    simlink::setStatePublisher([this] {
      std::string json = stateJSON();
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(json));
    });
  }
  ~FrameCounter() { simlink::setStatePublisher({}); }
  // Takes and returns every frame published so far.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(frames_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
};

}  // namespace linktest
