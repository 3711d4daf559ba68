#pragma once

// Collects what is logged while it lives.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tarsk::testing {

class LogCapture {
 public:
  struct Line {
    base::log::Level level;
    std::string target;
    std::string message;
  };

  // Records what passes the threshold as it stands.
  LogCapture();
  // Records everything at or above `threshold`; the earlier threshold is put
  // back at the end.
  explicit LogCapture(base::log::Level threshold);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // The lines whose message begins with `prefix`, in order.
  std::vector<Line> lines_starting_with(std::string_view prefix) const;
  // The messages that begin with `prefix`, in order.
  std::vector<std::string> starting_with(std::string_view prefix) const;
  // Every line as "<target> <message>\n", in order.
  std::string text() const;
  void clear();

 private:
  std::optional<base::log::Filter> previous_filter_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace tarsk::testing
