#pragma once

// The gateway's short-work pool: a few threads for the short blocking work
// of requests, the key lookup and the other database reads, decryption,
// the parsing of request bodies and the usage and log rows of a state without
// a traffic writer. No
// task waits there for a provider or a client: provider calls run on the
// HTTP engine's push face and request bodies are read by the connections,
// so a stuck provider or a slow client holds no thread of it. The
// application's command worker pool never runs gateway work, and the
// gateway's I/O threads never block.
//
// Threads are started on demand, up to `max_threads`: a task posted while
// every thread is busy starts a new one. Beyond the limit, tasks wait in
// arrival order (behind short work only). A thread idle for `idle_retire`
// ends, down to `keep_threads`.
//
// Each task gets a stop token, requested when the pool shuts down. Shutting
// down drops the tasks that have not started and joins the running ones. A
// task that throws is caught and logged; its thread goes on.
//
// A thread that has just finished a task polls for the next one for a moment
// before it sleeps (platform/spin_wait.hpp), two threads at most: a burst of
// requests then costs no wake-ups.
//
// Tasks nobody waits for (the last-use stamp of a gateway key) run here too:
// the pool owns and joins every thread it starts, so nothing is detached.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tarsk::gateway {

class BlockingExecutor {
 public:
  using Task = std::move_only_function<void(std::stop_token stop)>;

  struct Options {
    std::size_t max_threads = 8;
    std::size_t keep_threads = 2;
    std::chrono::milliseconds idle_retire = std::chrono::seconds(30);
  };

  BlockingExecutor();
  explicit BlockingExecutor(Options options);
  ~BlockingExecutor();
  BlockingExecutor(const BlockingExecutor&) = delete;
  BlockingExecutor& operator=(const BlockingExecutor&) = delete;

  // Queues a task; false (and the task dropped) once shut down.
  bool post(Task task);

  // Requests every task's stop, drops the queued tasks and joins every
  // thread. Idempotent. Must not be called from one of its own tasks.
  void shutdown();

  // Threads alive now (busy or idle).
  std::size_t thread_count() const;

 private:
  void work(std::list<std::thread>::iterator self);
  void join_retired(std::unique_lock<std::mutex>& lock);

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::list<std::thread> threads_;
  std::vector<std::thread> retired_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  // Hints for polling threads, read without the lock: tasks queued, and
  // whether the executor is stopping.
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> stopping_hint_{false};
  std::atomic<int> pollers_{0};
  std::stop_source stop_;
};

}  // namespace tarsk::gateway
