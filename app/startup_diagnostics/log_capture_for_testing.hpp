#pragma once

// Collects what is logged while it lives; for the tests of the start-up code.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tarsk::app {

class LogCaptureForTesting {
 public:
  struct Line {
    base::log::Level level;
    std::string target;
    std::string message;
  };

  LogCaptureForTesting() {
    base::log::set_sink_for_testing(
        [this](base::log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.push_back({level, std::string(target), std::string(message)});
        });
  }
  ~LogCaptureForTesting() { base::log::set_sink_for_testing({}); }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The messages that begin with `prefix`, in order.
  std::vector<std::string> starting_with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.message.starts_with(prefix)) out.push_back(line.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace tarsk::app
