#include "platform/worker_pool.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "base/log.hpp"
#include "platform/spin_wait.hpp"

namespace tarsk::platform {

std::size_t WorkerPool::default_size() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = default_size();
  capacity_ = threads;
  idle_ = threads;
  shortage_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  workers_.reserve(threads);
}

bool WorkerPool::start_worker_if_needed() {
  // The idle workers among those started: the rest of `idle_` is not yet.
  const std::size_t started_idle = idle_ - (capacity_ - workers_.size());
  if (tasks_.size() <= started_idle || workers_.size() == capacity_) return true;
  try {
    workers_.emplace_back([this] { work(); });
  } catch (const std::system_error& error) {
    // A busy worker takes the task when it is done, if there is one.
    base::log::error("tarsk_platform::workers", "could not start a worker: {}", error.what());
    return !workers_.empty();
  }
  return true;
}

WorkerPool::~WorkerPool() {
  shutdown();
  if (shortage_fd_ >= 0) ::close(shortage_fd_);
}

void WorkerPool::update_shortage() {
  const bool now_short = !stopping_ && tasks_.size() > idle_;
  if (now_short == short_ || shortage_fd_ < 0) return;
  short_ = now_short;
  if (now_short) {
    ::eventfd_write(shortage_fd_, 1);
  } else {
    eventfd_t ignored = 0;
    (void)::eventfd_read(shortage_fd_, &ignored);
  }
}

bool WorkerPool::spawn(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    if (!start_worker_if_needed()) {
      tasks_.pop_back();
      return false;
    }
    // A polling worker takes the task without being woken; a sleeper is
    // woken only when there are more tasks than pollers. Every poller looks
    // at the queue under the lock before it sleeps, so the tasks it was
    // counted for are never left waiting.
    wake = tasks_.size() > polling_;
    update_shortage();
  }
  queued_.fetch_add(1, std::memory_order_release);
  if (wake) wake_.notify_one();
  return true;
}

bool WorkerPool::spawn_if_idle(Task& task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || idle_ <= tasks_.size()) return false;
    tasks_.push_front(std::move(task));
    if (!start_worker_if_needed()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
      return false;
    }
    wake = tasks_.size() > polling_;
  }
  queued_.fetch_add(1, std::memory_order_release);
  if (wake) wake_.notify_one();
  return true;
}

std::deque<WorkerPool::Task> WorkerPool::stop_taking() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
    queued_.fetch_sub(static_cast<std::ptrdiff_t>(dropped.size()), std::memory_order_relaxed);
    update_shortage();
  }
  wake_.notify_all();
  return dropped;
}

void WorkerPool::shutdown() {
  std::deque<Task> dropped = stop_taking();
  for (auto& worker : workers_) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
  // Dropped tasks are destroyed here, outside the lock: a task that owns a
  // responder answers its caller from its destructor.
  dropped.clear();
}

bool WorkerPool::shutdown_within(std::chrono::milliseconds limit) {
  std::deque<Task> dropped = stop_taking();
  // As in `shutdown`: dropped tasks may answer their callers as they go.
  dropped.clear();
  bool all_ended = false;
  {
    std::unique_lock lock(mutex_);
    all_ended = ended_.wait_for(lock, limit, [this] { return ended_workers_ == workers_.size(); });
  }
  if (!all_ended) return false;
  shutdown();
  return true;
}

void WorkerPool::work() {
  bool just_worked = false;
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      if (just_worked) {
        ++idle_;
        update_shortage();
        // Poll a little before sleeping: tasks often come in quick
        // succession. A task seen but taken by another worker first sends
        // this one back to polling for the rest of the window.
        const auto until = std::chrono::steady_clock::now() + kHandOffSpin;
        while (tasks_.empty() && !stopping_) {
          const auto left = until - std::chrono::steady_clock::now();
          if (left <= left.zero()) break;
          ++polling_;
          lock.unlock();
          const bool seen =
              spin_for([this] { return queued_.load(std::memory_order_acquire) > 0; }, left);
          lock.lock();
          --polling_;
          if (!seen) break;
        }
      }
      just_worked = false;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) {
        ++ended_workers_;
        ended_.notify_all();
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
      --idle_;
      update_shortage();
    }
    just_worked = true;
    try {
      task();
    } catch (const std::exception& error) {
      base::log::error("tarsk_platform::workers", "task failed: {}", error.what());
    } catch (...) {
      base::log::error("tarsk_platform::workers", "task failed with an unknown exception");
    }
  }
}

}  // namespace tarsk::platform
