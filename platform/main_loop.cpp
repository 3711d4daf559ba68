#include "platform/main_loop.hpp"

#include <exception>
#include <future>

#include "base/log.hpp"
#include "platform/spin_wait.hpp"

namespace tarsk::platform {

namespace {

constexpr std::string_view kMainLoopTarget = "tarsk_platform::main_loop";

template <typename F>
void run_guarded(F&& f, std::string_view what) {
  try {
    f();
  } catch (const std::exception& error) {
    base::log::error(kMainLoopTarget, "{} failed: {}", what, error.what());
  } catch (...) {
    base::log::error(kMainLoopTarget, "{} failed with an unknown exception", what);
  }
}

}  // namespace

bool MainLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    tasks_.push_back(std::move(task));
    pending_.fetch_add(1, std::memory_order_release);
  }
  // Free when the loop is polling rather than waiting.
  wake_.notify_one();
  return true;
}

bool MainLoop::run_and_wait(const Task& task) {
  if (is_loop_thread()) {
    run_guarded(task, "main loop closure");
    return true;
  }
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  // The promise is kept by the closure alone; if the closure is dropped
  // unrun (the loop stopped), the broken promise reads as false.
  bool posted = post([task, done = std::move(done)] {
    run_guarded(task, "main loop closure");
    done->set_value(true);
  });
  if (!posted) return false;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;
  }
}

bool MainLoop::is_loop_thread() const {
  std::lock_guard lock(mutex_);
  return loop_thread_ == std::this_thread::get_id();
}

std::size_t MainLoop::queued_for_testing() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

bool MainLoop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void MainLoop::request_exit(std::optional<std::int32_t> code) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    exits_.push_back(Exit{code.value_or(0), false, code});
    pending_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_one();
}

void MainLoop::exit_now(std::int32_t code) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    exits_.push_back(Exit{code, true, code});
    pending_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_one();
}

int MainLoop::run(RunEventHandler on_run_event) {
  {
    std::lock_guard lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
  }
  std::int32_t exit_code = 0;
  for (;;) {
    Task task;
    std::optional<Exit> exit;
    {
      std::unique_lock lock(mutex_);
      if (tasks_.empty() && exits_.empty()) {
        // Poll a little before sleeping: the next closure often follows at
        // once (a command after a command).
        lock.unlock();
        spin_for([this] { return pending_.load(std::memory_order_acquire) != 0; }, kHandOffSpin);
        lock.lock();
      }
      wake_.wait(lock, [this] { return !tasks_.empty() || !exits_.empty(); });
      pending_.fetch_sub(1, std::memory_order_relaxed);
      // Exit requests go first, so that a flood of closures cannot hold an
      // exit back.
      if (!exits_.empty()) {
        exit = exits_.front();
        exits_.pop_front();
      } else {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    if (exit) {
      if (!exit->forced && on_run_event) {
        RunEvent requested(RunEventKind::ExitRequested, exit->requested);
        run_guarded([&] { on_run_event(requested); }, "exit request handler");
        if (requested.exit_prevented()) {
          base::log::debug(kMainLoopTarget, "exit request prevented");
          continue;
        }
      }
      exit_code = exit->code;
      break;
    }
    run_guarded(task, "main loop closure");
  }

  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(tasks_);
    exits_.clear();
    pending_.store(0);
  }
  // Dropped closures are destroyed outside the lock; closures that own a
  // responder answer their caller from their destructor.
  dropped.clear();
  if (on_run_event) {
    RunEvent event(RunEventKind::Exit, exit_code);
    run_guarded([&] { on_run_event(event); }, "exit handler");
  }
  return exit_code;
}

}  // namespace tarsk::platform
