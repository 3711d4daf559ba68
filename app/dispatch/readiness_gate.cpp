/*
 * Holds invocations back until set-up ends, with three parties sharing one queue: callers of
 * `pass`, the one call of `open` that takes effect, and a watcher thread that waits for the
 * deadline. Whoever empties the queue swaps it out under the mutex and then works on its own copy,
 * so each parked invocation is dealt with once and no handler or responder runs under the lock.
 */
#include "app/dispatch/readiness_gate.hpp"

#include <string>

namespace tarsk::app {

ReadinessGate::ReadinessGate(Clock::time_point deadline)
    : deadline_(deadline), watcher_([this](std::stop_token stop) { watch(std::move(stop)); }) {}

// The watcher is joined first, so nothing but this thread deals with the queue afterwards. When
// stopped, it leaves the parked invocations for the loop below.
ReadinessGate::~ReadinessGate() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  std::deque<Parked> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(parked_);
  }
  for (auto& parked : left) refuse(parked.invocation);
}

void ReadinessGate::refuse(platform::Invocation& invocation) {
  if (invocation.responder) {
    invocation.responder->answer(platform::InvokeAnswer::error(std::string(kStillStartingError)));
  }
}

void ReadinessGate::pass(platform::Invocation invocation, HandOn hand_on) {
  if (is_open()) return hand_on(std::move(invocation));
  {
    std::unique_lock lock(mutex_);
    // Checked again under the lock: `open` and `watch` change their flag and empty the queue in
    // one locked step, so nothing can be parked behind their backs and left without an answer.
    if (!open_.load(std::memory_order_relaxed) && !expired_) {
      parked_.push_back({std::move(invocation), std::move(hand_on)});
      return;
    }
  }
  // Opened meanwhile, or too late: decided without the lock.
  if (is_open()) return hand_on(std::move(invocation));
  refuse(invocation);
}

void ReadinessGate::open() {
  std::deque<Parked> ready;
  {
    std::lock_guard lock(mutex_);
    if (open_.load(std::memory_order_relaxed)) return;
    ready.swap(parked_);
    open_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  for (auto& parked : ready) parked.hand_on(std::move(parked.invocation));
}

// Ends on whichever comes first: opening, a stop request or the deadline. Only the deadline sets
// `expired_`, after which `pass` refuses instead of parking.
void ReadinessGate::watch(std::stop_token stop) {
  std::deque<Parked> late;
  {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, stop, deadline_, [this] { return open_.load(); });
    if (open_.load() || stop.stop_requested()) return;
    expired_ = true;
    late.swap(parked_);
  }
  for (auto& parked : late) refuse(parked.invocation);
}

}  // namespace tarsk::app
