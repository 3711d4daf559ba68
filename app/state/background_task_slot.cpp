/*
 * Runs one replaceable background loop per slot, each on its own thread. Starting a loop moves the
 * previous one to `stopped_` with a stop request, where it stays until its `ended` flag shows that
 * joining will not hold up the caller. Callers are ordered by `slot_mutex_`, held through `Lock`,
 * while `tasks_mutex_` covers the task records for short moments inside each call.
 */
#include "app/state/background_task_slot.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <utility>

#include "base/log.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kSlotTarget = "tarsk_lib";

}  // namespace

BackgroundTaskSlot::~BackgroundTaskSlot() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks = std::move(stopped_);
    if (current_) tasks.push_back(std::move(*current_));
    current_.reset();
  }
  // Every loop is asked to stop before the first join, so they wind down side by side rather than
  // one after another.
  for (Task& task : tasks) task.thread.request_stop();
  for (Task& task : tasks) {
    if (task.thread.joinable()) task.thread.join();
  }
}

BackgroundTaskSlot::Lock BackgroundTaskSlot::lock() { return Lock(*this); }

std::size_t BackgroundTaskSlot::running_tasks() const {
  std::lock_guard lock(tasks_mutex_);
  std::size_t count = 0;
  if (current_ && !current_->ended->load()) ++count;
  for (const Task& task : stopped_) {
    if (!task.ended->load()) ++count;
  }
  return count;
}

void BackgroundTaskSlot::reap_ended() {
  auto ended = std::stable_partition(stopped_.begin(), stopped_.end(),
                                     [](const Task& task) { return !task.ended->load(); });
  for (auto it = ended; it != stopped_.end(); ++it) it->thread.join();
  stopped_.erase(ended, stopped_.end());
}

bool BackgroundTaskSlot::Lock::filled() const {
  std::lock_guard lock(slot_->tasks_mutex_);
  return slot_->current_.has_value();
}

void BackgroundTaskSlot::Lock::stop() {
  std::lock_guard lock(slot_->tasks_mutex_);
  if (slot_->current_) {
    slot_->current_->thread.request_stop();
    slot_->stopped_.push_back(std::move(*slot_->current_));
    slot_->current_.reset();
  }
  slot_->reap_ended();
}

void BackgroundTaskSlot::Lock::start(BackgroundTaskBody body) {
  // Called before `tasks_mutex_` is taken below, because `stop` locks that mutex itself and it is
  // not recursive.
  stop();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([body = std::move(body), ended](std::stop_token token) {
    try {
      body(token);
    } catch (const std::exception& e) {
      base::log::error(kSlotTarget, "Background task failed: {}", e.what());
    } catch (...) {
      base::log::error(kSlotTarget, "Background task failed");
    }
    // Set after the catch blocks, so a loop that threw counts as ended too. Only the thread's exit
    // remains, which keeps the join in `reap_ended` short.
    ended->store(true);
  });
  std::lock_guard lock(slot_->tasks_mutex_);
  slot_->current_.emplace(Task{std::move(thread), std::move(ended)});
}

bool wait_for_stop(const std::stop_token& stop, std::chrono::seconds duration) {
  // Waits of more than a day are taken a day at a time, so that no clock
  // arithmetic overflows whatever the length.
  constexpr std::chrono::seconds kPiece = std::chrono::hours(24);
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (duration > std::chrono::seconds::zero()) {
    const auto piece = std::min(duration, kPiece);
    // The predicate never holds, so `wait_for` returns false on a timeout and on a stop alike;
    // `stop_requested` tells them apart. A wait of 30 hours takes pieces of 24 and 6.
    if (wake.wait_for(lock, stop, piece, [] { return false; }) || stop.stop_requested())
      return true;
    duration -= piece;
  }
  return stop.stop_requested();
}

}  // namespace tarsk::app
