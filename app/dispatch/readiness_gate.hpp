#pragma once

// Commands that arrive before the program's set-up has ended wait for it.
//
// The bridge starts before set-up has registered the application state (it
// writes bridge.json when set-up has ended, but a client may know its port
// otherwise), so a call that reaches it early would otherwise reach
// handlers whose state does not exist yet. While the
// gate is closed, each invocation is parked in arrival order; `open` (at the
// end of set-up) hands them on, in that order, and every later invocation
// passes at once. Waiting is bounded by start-up's time limit: once its
// deadline has passed with the gate still closed, parked and new invocations
// are answered "Tarsk is still starting".
//
//   auto gate = std::make_shared<ReadinessGate>(now + kStartupTimeLimit);
//   ... every invocation: gate->pass(std::move(invocation), hand_on);
//   ... end of set-up:    gate->open();

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/invocation.hpp"

namespace tarsk::app {

// How long the program's commands wait for set-up, from the start of the
// process.
inline constexpr std::chrono::seconds kStartupTimeLimit{30};

// The answer of a command that waited out the limit.
inline constexpr std::string_view kStillStartingError = "Tarsk is still starting";

class ReadinessGate {
 public:
  using HandOn = std::function<void(platform::Invocation invocation)>;
  using Clock = std::chrono::steady_clock;

  explicit ReadinessGate(Clock::time_point deadline);
  // Answers what is still parked with the error (nobody will open it now).
  ~ReadinessGate();
  ReadinessGate(const ReadinessGate&) = delete;
  ReadinessGate& operator=(const ReadinessGate&) = delete;

  // Open: `hand_on(invocation)` at once, on the calling thread. Closed
  // before the deadline: parked, handed on by `open`. Closed after it: the
  // error answer.
  void pass(platform::Invocation invocation, HandOn hand_on);

  // Hands on everything parked, in arrival order, on the calling thread;
  // from now on every invocation passes. Idempotent.
  void open();
  bool is_open() const { return open_.load(std::memory_order_acquire); }

 private:
  struct Parked {
    platform::Invocation invocation;
    HandOn hand_on;
  };
  void watch(std::stop_token stop);
  static void refuse(platform::Invocation& invocation);

  const Clock::time_point deadline_;
  std::atomic<bool> open_{false};
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool expired_ = false;
  std::deque<Parked> parked_;
  // Answers what is parked when the deadline passes first.
  std::jthread watcher_;
};

}  // namespace tarsk::app
