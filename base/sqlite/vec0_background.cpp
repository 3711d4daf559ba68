/*
 * Runs posted jobs in order, and a periodic sweep, on one lazily started thread whose changing
 * state sits under a single mutex. Posting or setting a sweep changes that state and wakes the
 * loop in `run`, which lets go of the mutex around each callable. One condition variable serves
 * the loop, callers waiting for a key to clear and jobs parked in `proceed`, hence `notify_all`.
 * Methods ending in `_locked` expect the caller to hold the mutex.
 */
#include "base/sqlite/vec0_background.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "base/log.hpp"

namespace tarsk::base::sqlite {
namespace {
constexpr const char* kLogTarget = "tarsk_base::sqlite::vec0";
}  // namespace

Vec0Background::Vec0Background() : pid_(::getpid()) {}

Vec0Background& Vec0Background::instance() {
  // Never destroyed: tables close on exit paths after it is shut down.
  static Vec0Background* const background = new Vec0Background();
  static const struct AtExit {
    ~AtExit() { background->shutdown(); }
  } at_exit;
  return *background;
}

// Asked before `mu_` is locked: a fork copies the mutex as it stood, perhaps held by a thread the
// child does not have.
bool Vec0Background::ours() const { return pid_ == ::getpid(); }

void Vec0Background::start_locked() {
  if (!thread_)
    thread_ = std::make_unique<std::jthread>([this](std::stop_token stop) { run(stop); });
}

bool Vec0Background::post(const void* key, Job job, Priority priority) {
  if (!ours()) return false;
  std::lock_guard lock(mu_);
  if (shut_down_ || under_way_locked(key)) return false;
  queue_.push_back({key, std::move(job), priority});
  start_locked();
  cv_.notify_all();
  return true;
}

bool Vec0Background::under_way_locked(const void* key) const {
  // `running_` is null between jobs, so a key must not be null: it would match an idle thread.
  return running_ == key ||
         std::any_of(queue_.begin(), queue_.end(), [&](const Queued& q) { return q.key == key; });
}

bool Vec0Background::under_way(const void* key) {
  if (!ours()) return false;
  std::lock_guard lock(mu_);
  return under_way_locked(key);
}

bool Vec0Background::wait(const void* key, std::chrono::steady_clock::time_point deadline) {
  if (!ours()) return false;
  std::unique_lock lock(mu_);
  // Either thread would be waiting for its own work to end.
  if (std::this_thread::get_id() == thread_id_ || std::this_thread::get_id() == job_thread_id_)
    return false;
  cv_.wait_until(lock, deadline, [&] { return held_ || shut_down_ || !under_way_locked(key); });
  return !held_ && !shut_down_ && !under_way_locked(key);
}

void Vec0Background::cancel(const void* key) {
  if (!ours()) return;
  std::deque<Queued> dropped;  // destroyed unlocked: a job may hold a connection
  // Declared after `dropped`, so it is released first on each return.
  std::unique_lock lock(mu_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->key == key) {
      dropped.push_back(std::move(*it));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  if (running_ != key) return;
  running_stop_.request_stop();
  if (std::this_thread::get_id() == thread_id_ || std::this_thread::get_id() == job_thread_id_)
    return;
  // The wait gives up `mu_`, which `run` needs to clear `running_`.
  cv_.wait(lock, [&] { return running_ != key; });
}

void Vec0Background::start_sweep(std::chrono::steady_clock::duration period,
                                 std::function<void()> sweep) {
  if (!ours()) return;
  std::lock_guard lock(mu_);
  if (shut_down_ || sweep_) return;
  sweep_ = std::move(sweep);
  sweep_period_ = period;
  next_sweep_ = std::chrono::steady_clock::now() + period;
  start_locked();
  // The loop may be in its untimed wait; waking it makes it wait for `next_sweep_` instead.
  cv_.notify_all();
}

bool Vec0Background::proceed(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // A stop request ends this wait even while jobs are held.
  cv_.wait(lock, stop, [&] { return !held_; });
  return !stop.stop_requested();
}

void Vec0Background::shutdown() {
  if (!ours()) return;
  std::unique_ptr<std::jthread> thread;
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    running_stop_.request_stop();
    dropped = std::move(queue_);
    queue_.clear();
    // Taken out under the lock but joined after it, since `run` must lock `mu_` again to finish.
    thread = std::move(thread_);
  }
  dropped.clear();
  if (thread) {
    thread->request_stop();
    thread->join();
  }
}

void Vec0Background::hold_for_testing(bool hold) {
  std::lock_guard lock(mu_);
  held_ = hold;
  cv_.notify_all();
}

std::size_t Vec0Background::jobs_for_testing() {
  std::lock_guard lock(mu_);
  return queue_.size() + (running_ != nullptr ? 1 : 0);
}

namespace {
void run_job(const Vec0Background::Job& job, std::stop_token stop) {
  // An exception leaving a thread's function would end the process.
  try {
    job(stop);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "vector copy build failed: {}", e.what());
  } catch (...) {
    log::error(kLogTarget, "vector copy build failed");
  }
}
}  // namespace

void Vec0Background::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  thread_id_ = std::this_thread::get_id();
  while (!stop.stop_requested()) {
    // Checked ahead of the queue, so a long run of jobs cannot put off a due sweep beyond the job
    // under way.
    if (sweep_ && std::chrono::steady_clock::now() >= next_sweep_) {
      const auto sweep = sweep_;
      lock.unlock();
      try {
        sweep();
      } catch (const std::exception& e) {
        log::error(kLogTarget, "vector copy sweep failed: {}", e.what());
      } catch (...) {
        log::error(kLogTarget, "vector copy sweep failed");
      }
      lock.lock();
      // Counted from the sweep's end: with a period of 60 s, one that takes 5 s starts again after
      // 65 s.
      next_sweep_ = std::chrono::steady_clock::now() + sweep_period_;
      continue;
    }
    if (queue_.empty()) {
      if (sweep_)
        cv_.wait_until(lock, stop, next_sweep_, [&] { return !queue_.empty(); });
      else
        cv_.wait(lock, stop, [&] { return !queue_.empty() || sweep_; });
      continue;
    }
    Queued job = std::move(queue_.front());
    queue_.pop_front();
    running_ = job.key;
    // A fresh source for each job, so a stop asked of the last one does not reach this one.
    running_stop_ = std::stop_source();
    const std::stop_token job_stop = running_stop_.get_token();
    job_thread_id_ = thread_id_;
    lock.unlock();
    bool ran = false;
    if (job.priority == Priority::kLow) {
      // A thread's priority, once lowered, cannot be raised again without
      // privileges: a job at low priority gets a thread of its own.
      try {
        // `low` is joined as this block ends, so the locals it refers to outlive it.
        std::jthread low([&] {
          {
            std::lock_guard job_lock(mu_);
            // Set before the job starts, so that a `cancel` or `wait` made from inside it knows
            // its own thread.
            job_thread_id_ = std::this_thread::get_id();
          }
          (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
          run_job(job.job, job_stop);
        });
        ran = true;
      } catch (const std::system_error&) {
        // No thread to be had: the job runs here, at normal priority.
      }
    }
    if (!ran) run_job(job.job, job_stop);
    // Frees what the job captured while unlocked and before `running_` clears, so it is gone when
    // `cancel` returns.
    job.job = nullptr;
    lock.lock();
    running_ = nullptr;
    job_thread_id_ = {};
    cv_.notify_all();
  }
}

}  // namespace tarsk::base::sqlite
