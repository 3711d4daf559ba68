#pragma once

// Tasks that each get a thread of their own, for work that waits for long
// (an external agent's start, a lock held across one) and must not take a
// worker of the shared pool while it waits. Any number run at once; a task
// that throws is caught and logged. A finished task's thread is joined by
// the next `spawn` or at shutdown. Shutdown stops taking tasks and joins
// every thread (so a running task delays it), as the worker pool does.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tarsk::platform {

class TaskThreads {
 public:
  using Task = std::function<void()>;

  TaskThreads() = default;
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Starts the task on a new thread; false (and dropped) once shutting down
  // or when no thread can be started.
  bool spawn(Task task);

  // Stops taking tasks and joins every thread. Idempotent; never called
  // from one of its own tasks.
  void shutdown();
  // The same, but waits at most `limit` for the running tasks: true when
  // all ended and were joined; false leaves the stragglers running (a later
  // `shutdown` or the destructor joins them).
  bool shutdown_within(std::chrono::milliseconds limit);

  // Tasks running at this moment.
  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  // Takes the finished entries out; joined by the caller, unlocked.
  std::list<Entry> take_finished();

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Entry> threads_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace tarsk::platform
