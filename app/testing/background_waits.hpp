#pragma once

// Bounded waits of the command tests on background work: the tasks a slot
// runs, and the lines a loop logs.

#include <chrono>
#include <cstddef>
#include <string_view>
#include <thread>
#include <vector>

#include "app/state/background_task_slot.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::app::command_testing {

// Waits up to 30 s for `slot` to run exactly `running` tasks.
inline bool settle_running_tasks(const BackgroundTaskSlot& slot, std::size_t running) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (slot.running_tasks() != running) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs `body` on a thread of its own until `log` holds `count` lines that
// start with `prefix` (30 s at most), stops it and gives those lines.
inline std::vector<testing::LogCapture::Line> run_until_logged(const BackgroundTaskBody& body,
                                                               const testing::LogCapture& log,
                                                               std::string_view prefix,
                                                               std::size_t count) {
  std::jthread loop(body);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.starting_with(prefix).size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  loop.request_stop();
  loop.join();
  return log.lines_starting_with(prefix);
}

}  // namespace tarsk::app::command_testing
