#pragma once

// How long a wait of the sync primitives may last, and how it ended.
//
// Every blocking call in base/sync/ takes a `Wait`: a deadline (none by
// default) and a stop token (none by default). A wait ends as soon as its
// condition holds, its deadline passes or its token is stopped, whichever
// comes first; a condition that already holds when the wait begins is
// reported even when the deadline has passed or the token is stopped
// (except for `WaitLock::lock`, which says otherwise).
//
//   auto item = receiver.recv(sync::Wait::within(5s, stop));
//   if (!item && item.error() == sync::WaitEnd::Closed) ...  // every sender gone

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <utility>

namespace tarsk::base::sync {

using Clock = std::chrono::steady_clock;

struct Wait {
  Clock::time_point deadline = Clock::time_point::max();
  std::stop_token stop;

  static Wait within(Clock::duration span, std::stop_token stop = {}) {
    return {Clock::now() + span, std::move(stop)};
  }
  static Wait until_stopped(std::stop_token stop) {
    return {Clock::time_point::max(), std::move(stop)};
  }
};

// Why a wait returned without its value.
enum class WaitEnd {
  TimedOut,  // the deadline passed first
  Stopped,   // the stop token was requested first
  Closed,    // the other side is gone and nothing more can come
};

// Waits on `cv` (holding `lock`) until `ready()` holds, the deadline passes
// or the token is stopped. Returns whether `ready()` holds at the end.
template <typename Lock, typename Ready>
bool wait_on(std::condition_variable_any& cv, Lock& lock, const Wait& wait, Ready ready) {
  std::stop_token stop = wait.stop;
  if (wait.deadline == Clock::time_point::max()) return cv.wait(lock, stop, std::move(ready));
  return cv.wait_until(lock, stop, wait.deadline, std::move(ready));
}

// The end of a wait that returned without its condition: Stopped when the
// token was requested, else TimedOut.
inline WaitEnd unfinished(const Wait& wait) {
  return wait.stop.stop_requested() ? WaitEnd::Stopped : WaitEnd::TimedOut;
}

}  // namespace tarsk::base::sync
