/*
 * Runs posted tasks on threads it starts as needed, with the queue and the thread lists guarded by
 * one mutex. A post queues the task, then either wakes a thread or starts one; each thread loops
 * through polling, sleeping, taking the oldest task and running it unlocked. A thread that ends
 * from idleness moves its own handle aside, since it cannot join itself, and a later post or
 * shutdown joins it.
 */
#include "gateway/executor.hpp"

#include <exception>
#include <utility>

#include "base/log.hpp"
#include "platform/spin_wait.hpp"

namespace tarsk::gateway {
namespace {

constexpr std::string_view kExecutorTarget = "tarsk_gateway::server";
constexpr int kMaxPollers = 2;

}  // namespace

BlockingExecutor::BlockingExecutor() : BlockingExecutor(Options{}) {}

BlockingExecutor::BlockingExecutor(Options options) : options_(options) {}

BlockingExecutor::~BlockingExecutor() { shutdown(); }

bool BlockingExecutor::post(Task task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  join_retired(lock);
  // Checked again because join_retired releases the lock while joining, so a shutdown can have
  // come in between.
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  queued_.store(tasks_.size(), std::memory_order_release);
  // An idle thread counts until it has taken a task, so one already woken is not relied on twice:
  // with one idle thread, the first queued task wakes it, and a second makes 1 >= 2 false and
  // starts a thread if the limit allows.
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
    return true;
  }
  if (threads_.size() < std::max<std::size_t>(1, options_.max_threads)) {
    threads_.emplace_back();
    // The new thread's first step is to take the lock held here, so its handle is in place before
    // work can move it.
    auto self = std::prev(threads_.end());
    *self = std::thread([this, self] { work(self); });
  } else {
    wake_.notify_one();
  }
  return true;
}

// Joins the threads that retired, without holding the lock while joining.
void BlockingExecutor::join_retired(std::unique_lock<std::mutex>& lock) {
  if (retired_.empty()) return;
  std::vector<std::thread> done;
  done.swap(retired_);
  lock.unlock();
  for (auto& thread : done) thread.join();
  lock.lock();
}

void BlockingExecutor::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  bool after_task = false;
  for (;;) {
    ++idle_;
    // Two pollers at most: many threads polling at once would take the CPU
    // from the threads they wait for.
    if (after_task && tasks_.empty() && pollers_.fetch_add(1) < kMaxPollers) {
      lock.unlock();
      platform::spin_for(
          [this] {
            return queued_.load(std::memory_order_acquire) > 0 ||
                   stopping_hint_.load(std::memory_order_relaxed);
          },
          platform::kHandOffSpin);
      pollers_.fetch_sub(1);
      lock.lock();
    } else if (after_task && tasks_.empty()) {
      // Undoes the count of a thread that came third: fetch_add raised it even though the test
      // failed.
      pollers_.fetch_sub(1);
    }
    const bool woken =
        wake_.wait_for(lock, options_.idle_retire, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (stopping_) return;
    if (!woken) {
      if (threads_.size() > options_.keep_threads) {
        // Retire: hand this thread's handle to the next post or shutdown.
        retired_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
      continue;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.store(tasks_.size(), std::memory_order_release);
    after_task = true;
    std::stop_token token = stop_.get_token();
    lock.unlock();
    try {
      task(token);
    } catch (const std::exception& error) {
      base::log::error(kExecutorTarget, "gateway task failed: {}", error.what());
    } catch (...) {
      base::log::error(kExecutorTarget, "gateway task failed with an unknown exception");
    }
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

void BlockingExecutor::shutdown() {
  // Declared outside the locked block so that task captures are destroyed, and threads joined,
  // without the lock, which a finishing worker must take once more.
  std::deque<Task> dropped;
  std::list<std::thread> threads;
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      stopping_hint_.store(true);
      stop_.request_stop();
    }
    dropped.swap(tasks_);
    queued_.store(0);
    threads.swap(threads_);
    retired.swap(retired_);
  }
  wake_.notify_all();
  dropped.clear();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  for (auto& thread : retired) thread.join();
}

std::size_t BlockingExecutor::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace tarsk::gateway
