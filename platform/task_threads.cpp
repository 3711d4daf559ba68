/*
 * Gives each task a thread and a list entry, whose done flag the thread sets under mutex_ once the
 * task is over. A successful spawn joins threads that finished earlier, while shutdown waits on
 * ended_ until running_ is zero and then joins the rest, both outside the lock.
 */
#include "platform/task_threads.hpp"

#include <exception>
#include <system_error>

#include "base/log.hpp"

namespace tarsk::platform {

TaskThreads::~TaskThreads() { shutdown(); }

std::list<TaskThreads::Entry> TaskThreads::take_finished() {
  std::list<Entry> finished;
  for (auto it = threads_.begin(); it != threads_.end();) {
    // The successor is taken first, because splice moves `it` into the other list.
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  return finished;
}

bool TaskThreads::spawn(Task task) {
  std::list<Entry> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    finished = take_finished();
    threads_.emplace_back();
    auto entry = std::prev(threads_.end());
    // Counted before the thread exists, so its decrement cannot come first. The thread keeps
    // `entry`, which stays valid because list iterators survive other insertions, splices and
    // swaps.
    ++running_;
    try {
      entry->thread = std::thread([this, entry, task = std::move(task)]() mutable {
        try {
          task();
        } catch (const std::exception& e) {
          base::log::error("tarsk_platform::tasks", "task failed: {}", e.what());
        } catch (...) {
          base::log::error("tarsk_platform::tasks", "task failed with an unknown exception");
        }
        // What the task owned goes before the thread counts as finished.
        task = nullptr;
        std::lock_guard done_lock(mutex_);
        entry->done = true;
        --running_;
        ended_.notify_all();
      });
    } catch (const std::system_error& e) {
      --running_;
      threads_.erase(entry);
      base::log::error("tarsk_platform::tasks", "no thread for a task: {}", e.what());
      return false;
    }
  }
  for (auto& entry : finished) entry.thread.join();
  return true;
}

void TaskThreads::shutdown() {
  std::list<Entry> all;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ended_.wait(lock, [this] { return running_ == 0; });
    // Leaves the list empty, so a repeated call has nothing to join.
    all.swap(threads_);
  }
  for (auto& entry : all) entry.thread.join();
}

bool TaskThreads::shutdown_within(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    if (!ended_.wait_for(lock, limit, [this] { return running_ == 0; })) return false;
  }
  // With no task running and new ones refused, this waits only for threads to exit.
  shutdown();
  return true;
}

std::size_t TaskThreads::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace tarsk::platform
