#pragma once

// A fixed set of worker threads that run detached tasks (command tasks,
// background start tasks). Tasks are taken in order of arrival; nothing
// joins, lists or cancels a single task. A task that throws is caught and
// logged; the worker goes on. Destruction stops taking tasks, drops those
// not yet started and joins the workers (so a running task delays it).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarsk::platform {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // `threads` 0 picks the hardware concurrency, at least 4. The workers are
  // started as tasks need them (a task queued while every worker started so
  // far is busy starts one more), up to `threads`: a pool that a program
  // makes at start costs it no thread until its first task.
  explicit WorkerPool(std::size_t threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false (and dropped) once the pool is shutting down.
  bool spawn(Task task);

  // Queues a task ahead of every other, but only when a worker is free to
  // take it at once (more workers are idle than tasks wait); false (and
  // the task is left with the caller) otherwise, or once the pool is
  // shutting down.
  bool spawn_if_idle(Task& task);

  // The number of workers `threads` 0 stands for.
  static std::size_t default_size();

  // Stops taking tasks, drops queued ones and joins the workers. Idempotent.
  void shutdown();

  // The same, but waits at most `limit` for the tasks still running. True
  // when every worker ended and was joined; false leaves the stragglers
  // running (a later `shutdown` or the destructor joins them), for a program
  // that is about to end anyway.
  bool shutdown_within(std::chrono::milliseconds limit);

  // The most workers the pool runs at once.
  std::size_t thread_count() const { return capacity_; }

  // A descriptor that is readable while more tasks wait than idle workers
  // can take: a task that waits for something of its own on its worker (a
  // connection the bridge keeps) watches it beside what it waits for, and
  // ends when it turns readable, so that its worker takes the tasks. Only
  // the pool reads it. -1 when it could not be made; nothing is signalled
  // then.
  int shortage_fd() const { return shortage_fd_; }

 private:
  void work();
  // Under `mutex_`: makes `shortage_fd_` say whether tasks wait that no
  // idle worker takes (a system call only when that changes).
  void update_shortage();
  // Stops taking tasks; returns the queued ones, to be dropped outside the lock.
  std::deque<Task> stop_taking();
  // Under `mutex_`, after a task was queued: starts a worker when every one
  // started so far is busy with another task. False when none could be
  // started and there is no worker at all.
  bool start_worker_if_needed();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Task> tasks_;
  // Tasks queued, for polling workers to look at without the lock (see
  // platform/spin_wait.hpp). Raised only after the spawner has let go of
  // the lock, so a poller that sees it rarely finds the lock taken; it can
  // lag behind `tasks_` for a moment and even dip below zero, and is only
  // ever a hint: the queue under the lock decides.
  std::atomic<std::ptrdiff_t> queued_{0};
  // Workers polling for a task at this moment (not asleep); under `mutex_`.
  std::size_t polling_ = 0;
  // Workers not running a task (polling, asleep or about to take one, and
  // those not started yet); under `mutex_`.
  std::size_t idle_ = 0;
  std::size_t capacity_ = 0;
  bool stopping_ = false;
  // Whether `shortage_fd_` is readable now; under `mutex_`.
  bool short_ = false;
  int shortage_fd_ = -1;
  std::size_t ended_workers_ = 0;
  // The workers started so far; grows under `mutex_` until the pool stops
  // taking tasks, and only then is walked without it.
  std::vector<std::thread> workers_;
};

}  // namespace tarsk::platform
