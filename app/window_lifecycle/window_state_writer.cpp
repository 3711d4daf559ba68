/*
 * Runs timed tasks on one background thread and uses them to merge bursts of saves into few file
 * writes. `save` stores the state under `Shared::mutex` and arms a timer if none is armed;
 * `on_timer` then either re-arms itself for the time left or hands over to `write_pending`, which
 * `flush` and the destructor also use. The writer's timer tasks hold only a weak pointer to
 * `Shared`, so one that outlives its writer does nothing.
 */
#include "app/window_lifecycle/window_state_writer.hpp"

#include <algorithm>
#include <exception>

#include "base/log.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kWindowStateWriterTarget = "tarsk_lib::window_lifecycle";

}  // namespace

// ---- ThreadTimerService

ThreadTimerService::ThreadTimerService() = default;

// The thread is moved out first and joined without `mutex_`, which `loop` takes again after its
// running task; joining under the lock would deadlock.
ThreadTimerService::~ThreadTimerService() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
  }
  thread.request_stop();
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

namespace {
// The standard heap keeps its greatest element in front, so the order is reversed to bring the
// earliest due entry there; `seq` runs tasks with equal times in the order they were added.
bool later(const auto& a, const auto& b) { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }
}  // namespace

void ThreadTimerService::run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // The thread, from the first task on: a service nothing uses costs none.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    entries_.push_back(Entry{Clock::now() + delay, next_seq_++, std::move(task)});
    std::push_heap(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return later(a, b); });
  }
  wake_.notify_all();
}

void ThreadTimerService::loop(std::stop_token stop) {
  const auto cmp = [](const Entry& a, const Entry& b) { return later(a, b); };
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (entries_.empty()) {
      wake_.wait(lock, stop, [&] { return !entries_.empty(); });
      continue;
    }
    const auto due = entries_.front().due;
    if (Clock::now() < due) {
      // Besides the due time and a stop, only an earlier entry ends the wait, such as a 30 ms task
      // added during a 400 ms wait.
      wake_.wait_until(lock, stop, due,
                       [&] { return !entries_.empty() && entries_.front().due < due; });
      continue;
    }
    std::pop_heap(entries_.begin(), entries_.end(), cmp);
    auto task = std::move(entries_.back().task);
    entries_.pop_back();
    // The task runs unlocked because it may call `run_after`, as `on_timer` does, and that locks
    // `mutex_`.
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      base::log::error(kWindowStateWriterTarget, "Timer task failed (error={})", e.what());
    } catch (...) {
      base::log::error(kWindowStateWriterTarget, "Timer task failed (error=unknown)");
    }
    lock.lock();
  }
}

// ---- WindowStateWriter

struct WindowStateWriter::Shared {
  Shared(std::filesystem::path folder_, TimerService* timers_, WindowStateWriterOptions options_)
      : folder(std::move(folder_)), timers(timers_), options(options_) {}

  const std::filesystem::path folder;
  // Alive while a timer task runs: the writer owns it, and destroying the
  // program's timer service waits for its running task.
  TimerService* const timers;
  const WindowStateWriterOptions options;

  // Serialises writes, so a write of an older state never lands after a
  // newer one. Taken before `mutex`, never while holding it.
  std::mutex write_mutex;

  mutable std::mutex mutex;
  std::optional<PersistedWindowState> latest;   // newest state seen in this process
  std::optional<PersistedWindowState> pending;  // not yet written
  TimerService::Clock::time_point first_pending{};
  TimerService::Clock::time_point last_save{};
  bool timer_armed = false;
  std::size_t writes = 0;

  // Writes the pending state, if any.
  void write_pending() {
    std::lock_guard write_lock(write_mutex);
    std::optional<PersistedWindowState> state;
    {
      std::lock_guard lock(mutex);
      // A moved-from optional still holds a value, so `pending` has to be reset as well.
      state = std::move(pending);
      pending.reset();
    }
    if (!state) return;
    // Runs without `mutex`, so `save` and `current` need not wait for the disk.
    auto written = save_persisted_window_state(folder, *state);
    std::lock_guard lock(mutex);
    ++writes;
    if (!written) {
      base::log::debug(kWindowStateWriterTarget, "Could not write window state (error={})",
                       written.error().message());
    }
  }
};

WindowStateWriter::WindowStateWriter(std::filesystem::path folder,
                                     std::shared_ptr<TimerService> timers,
                                     WindowStateWriterOptions options)
    : timers_(std::move(timers)),
      shared_(std::make_shared<Shared>(std::move(folder), timers_.get(), options)) {}

WindowStateWriter::~WindowStateWriter() { flush(); }

const std::filesystem::path& WindowStateWriter::folder() const { return shared_->folder; }

std::optional<PersistedWindowState> WindowStateWriter::current() const {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->latest) return shared_->latest;
  }
  return load_persisted_window_state(shared_->folder);
}

void WindowStateWriter::save(const PersistedWindowState& state) {
  bool arm = false;
  {
    std::lock_guard lock(shared_->mutex);
    const auto now = shared_->timers->now();
    // Only the first unwritten state sets this; resetting it at each save would let a long drag
    // postpone the write without end.
    if (!shared_->pending) shared_->first_pending = now;
    shared_->latest = state;
    shared_->pending = state;
    shared_->last_save = now;
    if (!shared_->timer_armed) {
      shared_->timer_armed = true;
      arm = true;
    }
  }
  if (arm) {
    std::weak_ptr<Shared> weak = shared_;
    shared_->timers->run_after(shared_->options.quiet, [weak] {
      if (auto shared = weak.lock()) on_timer(shared);
    });
  }
}

// With the default options and saves at 0 and 300 ms, the timer firing at 400 ms finds `due` =
// min(700, 2000), waits another 300 ms and writes at 700 ms.
void WindowStateWriter::on_timer(const std::shared_ptr<Shared>& shared) {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->pending) {
      shared->timer_armed = false;
      return;
    }
    const auto now = shared->timers->now();
    const auto quiet_until = shared->last_save + shared->options.quiet;
    const auto latest_until = shared->first_pending + shared->options.max_delay;
    const auto due = std::min(quiet_until, latest_until);
    if (now < due) {
      // Rounded up so that any remainder gives at least 1 ms. A wait of 0 would write early and
      // leave `timer_armed` set, and later saves would arm no timer.
      wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    } else {
      // Cleared before the write, so a save that arrives during it arms a new timer.
      shared->timer_armed = false;
    }
  }
  if (wait.count() > 0) {
    std::weak_ptr<Shared> weak = shared;
    shared->timers->run_after(wait, [weak] {
      if (auto s = weak.lock()) on_timer(s);
    });
    return;
  }
  shared->write_pending();
}

// Leaves an armed timer alone; it finds nothing pending and disarms, or serves a save made since.
void WindowStateWriter::flush() { shared_->write_pending(); }

std::size_t WindowStateWriter::writes_for_testing() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->writes;
}

}  // namespace tarsk::app
