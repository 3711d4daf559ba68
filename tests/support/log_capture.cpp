/*
 * Installs a log sink that copies each record into `lines_` under the mutex. The readers work on a
 * snapshot from `lines`, so they hold no lock while they filter or join text and may move strings
 * out of it.
 */
#include "tests/support/log_capture.hpp"

namespace tarsk::testing {

LogCapture::LogCapture() {
  base::log::set_sink_for_testing(
      [this](base::log::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(target), std::string(message)});
      });
}

LogCapture::LogCapture(base::log::Level threshold) : LogCapture() {
  // The filter is saved before the threshold replaces it; the other constructor leaves this empty,
  // and the destructor then leaves the filter alone.
  previous_filter_ = base::log::filter();
  base::log::set_threshold(threshold);
}

LogCapture::~LogCapture() {
  // The sink captures `this`, so it is taken out before the members it writes to are destroyed.
  base::log::set_sink_for_testing({});
  if (previous_filter_) base::log::set_filter(std::move(*previous_filter_));
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<LogCapture::Line> LogCapture::lines_starting_with(std::string_view prefix) const {
  std::vector<Line> out;
  for (auto& line : lines())
    if (line.message.starts_with(prefix)) out.push_back(std::move(line));
  return out;
}

std::vector<std::string> LogCapture::starting_with(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& line : lines_starting_with(prefix)) out.push_back(std::move(line.message));
  return out;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& line : lines()) out += line.target + " " + line.message + "\n";
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace tarsk::testing
