#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tarsk::base::sqlite {

// The one thread of the vector tables' background work: the builds of their
// shared in-memory copies, one at a time, and the sweep of idle copies. A
// job runs at low priority (on a thread of its own that the background
// thread waits for) unless posted at normal priority, as the builds of
// copies kept for a program's searches are: on a busy machine a build at
// low priority may take several times as long. It starts with the first job
// or sweep and belongs to the process: at exit the job under way is told to
// stop (it checks between chunks through `proceed`), queued jobs are
// dropped and the thread is joined, so no job runs while the program's
// statics go away. A job is
// keyed by what it builds; `cancel` ends the one of a key and returns only
// once it no longer runs, which is what closing a table's last connection
// does.
//
// A process forked from one whose instance exists has no thread of it: its
// posts are refused, and its exit waits for nothing.
class Vec0Background {
 public:
  using Job = std::function<void(std::stop_token)>;
  enum class Priority { kLow, kNormal };

  static Vec0Background& instance();

  Vec0Background(const Vec0Background&) = delete;
  Vec0Background& operator=(const Vec0Background&) = delete;

  // Queues `job` under `key`. False, with `job` dropped, while a job of
  // `key` is queued or running, and after `shutdown`.
  bool post(const void* key, Job job, Priority priority = Priority::kLow);

  // True while a job of `key` is queued or running.
  bool under_way(const void* key);

  // Waits until no job of `key` is queued or running, or `deadline`: true
  // once none is. False at once while jobs are held for testing, after
  // `shutdown`, and on the background thread or a job's own.
  bool wait(const void* key, std::chrono::steady_clock::time_point deadline);
  // Drops the queued job of `key`, stops the running one and returns once
  // it has ended. Called from a job of its own key, it only asks it to stop.
  void cancel(const void* key);

  // Calls `sweep` on the thread every `period` from now on. Only the first
  // call counts.
  void start_sweep(std::chrono::steady_clock::duration period, std::function<void()> sweep);

  // What a job checks between its steps: false once it is to stop. While
  // jobs are held for testing, waits here until released or stopped.
  bool proceed(std::stop_token stop);

  // Stops the job under way, drops the queued ones and joins the thread; no
  // job is accepted afterwards. Run at exit; safe to call more than once.
  void shutdown();

  // Jobs wait at their next `proceed` while held.
  void hold_for_testing(bool hold);
  // How many jobs are queued or running.
  std::size_t jobs_for_testing();

 private:
  struct Queued {
    const void* key = nullptr;
    Job job;
    Priority priority = Priority::kLow;
  };

  Vec0Background();
  bool ours() const;
  bool under_way_locked(const void* key) const;
  void start_locked();
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Queued> queue_;
  const void* running_ = nullptr;
  std::stop_source running_stop_;
  std::thread::id thread_id_;
  std::thread::id job_thread_id_;  // of the job under way
  std::function<void()> sweep_;
  std::chrono::steady_clock::duration sweep_period_{};
  std::chrono::steady_clock::time_point next_sweep_{};
  bool held_ = false;
  bool shut_down_ = false;
  const pid_t pid_;
  std::unique_ptr<std::jthread> thread_;
};

}  // namespace tarsk::base::sqlite
