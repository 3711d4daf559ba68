#pragma once

// Tray and window work that must run on the main loop, asked for from any
// thread with a time limit: on the loop thread (or without a loop) the work
// runs at once; elsewhere it is posted and waited for until the limit. A
// posted task is never cancelled: when the wait gives up, it still runs when
// the loop gets to it, and its outcome is dropped. So the work must hold
// what it uses by value, never a reference into the caller's frame.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/app_handle.hpp"

namespace tarsk::app {

inline constexpr std::chrono::milliseconds kMainThreadTaskLimit{5000};
inline constexpr std::string_view kMainThreadTaskTimedOut = "Main-thread tray task timed out";
inline constexpr std::string_view kMainThreadTaskDidNotComplete =
    "Main-thread tray task did not complete";
inline constexpr std::string_view kMainLoopStopped = "the main loop has stopped";

namespace detail {

// Where a posted task leaves its answer; finished when the posted closure
// goes, run or not.
template <typename T>
struct MainThreadOutcome {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<T> value;
};

template <typename T>
struct MainThreadGuard {
  std::shared_ptr<MainThreadOutcome<T>> outcome;
  std::optional<T> value;
  ~MainThreadGuard() {
    {
      std::lock_guard lock(outcome->mutex);
      outcome->finished = true;
      outcome->value = std::move(value);
    }
    outcome->done.notify_all();
  }
};

bool is_main_thread(const AppHandle& app);
bool post_to_main_thread(const AppHandle& app, std::function<void()> task);
std::chrono::milliseconds main_thread_task_limit();

}  // namespace detail

// Runs `work` on the main loop within the limit and gives its value. Errors:
// kMainLoopStopped (the loop takes no more tasks), kMainThreadTaskTimedOut,
// or kMainThreadTaskDidNotComplete (the loop dropped the task unrun).
template <typename T>
std::expected<T, std::string> run_on_main_thread(const AppHandle& app, std::function<T()> work) {
  if (detail::is_main_thread(app)) return work();
  auto outcome = std::make_shared<detail::MainThreadOutcome<T>>();
  auto guard = std::make_shared<detail::MainThreadGuard<T>>();
  guard->outcome = outcome;
  if (!detail::post_to_main_thread(
          app, [guard, work = std::move(work)]() mutable { guard->value = work(); })) {
    return std::unexpected(std::string(kMainLoopStopped));
  }
  guard.reset();  // the loop's copy alone says when the task is over
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, detail::main_thread_task_limit(),
                              [&] { return outcome->finished; })) {
    return std::unexpected(std::string(kMainThreadTaskTimedOut));
  }
  if (!outcome->value) return std::unexpected(std::string(kMainThreadTaskDidNotComplete));
  return std::move(*outcome->value);
}

// Tests shorten the limit; none restores 5 seconds.
void set_main_thread_task_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

}  // namespace tarsk::app
