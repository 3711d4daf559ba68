#pragma once

// Start-up work that need not come before the program's first answer: its
// threads, database connections (each reads the whole schema) and reads
// would otherwise take the processor from set-up and from the first command
// a client sends. Set-up hands such work to the hold; it runs once the
// first command the bridge hands on has been answered, or once a short
// while has passed after set-up when no command comes.
//
//   auto hold = std::make_shared<FirstAnswerHold>();
//   ... set-up:        hold->hold([] { spawn_background_work(); });
//   ... invocations:   hold->watch(invocation);   // before they are handed on
//   ... end of set-up: timers.run_after(kFirstAnswerHoldLimit, [hold] { hold->release(); });
//
// Held work runs on the thread that releases the hold (work that belongs
// on the main loop posts itself there), in the order it was held; work held
// after the release runs at once on the calling thread. Nothing held is
// dropped.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/invocation.hpp"

namespace tarsk::app {

// How long after set-up held work waits for a first command at most.
inline constexpr std::chrono::milliseconds kFirstAnswerHoldLimit{250};

class FirstAnswerHold : public std::enable_shared_from_this<FirstAnswerHold> {
 public:
  using Task = std::function<void()>;

  // Made as a shared pointer: the responders `watch` gives hold on to it.
  FirstAnswerHold() = default;
  FirstAnswerHold(const FirstAnswerHold&) = delete;
  FirstAnswerHold& operator=(const FirstAnswerHold&) = delete;

  // Held until the release; once released, runs at once.
  void hold(Task task);

  // While holding, gives the invocation a responder whose answer (the
  // command's own, or the error of one dropped unanswered) releases the
  // hold after it has been delivered. Once released, leaves it as it is.
  void watch(platform::Invocation& invocation);

  // Runs what is held, in order. Idempotent; any thread.
  void release();
  bool released() const { return released_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::vector<Task> held_;
  std::atomic<bool> released_{false};
};

}  // namespace tarsk::app
