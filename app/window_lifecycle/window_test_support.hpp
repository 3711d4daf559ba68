/*
 * Builds a headless world in which the window life cycle runs without a screen and without waiting
 * for real timers. `WindowWorld` ties it together: it owns the hosts, the managed states and the
 * loop thread, points an `AppHandle` at them and attaches the window handlers. A test fires events
 * through it, each drained on the loop before the test goes on, and moves time with
 * `ManualTimerService`. The decorators wrap a window or a window host and can be used on their
 * own. Locks guard what the test thread shares with others.
 */
#pragma once

// Fixtures for the window life-cycle tests: a main loop on its own thread,
// the headless hosts, a registered `AppState`, `StartupPhase` and
// `MainWindowStartup`, a manual timer, a log capture, and window decorators
// that fail chosen operations or hold a build until the test releases it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "app/startup_diagnostics/startup_phase.hpp"
#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "app/window_lifecycle/main_window.hpp"
#include "app/window_lifecycle/startup_presentation.hpp"
#include "app/window_lifecycle/window_events.hpp"
#include "app/window_lifecycle/window_state_writer.hpp"
#include "base/log.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "platform/event_sink.hpp"
#include "platform/headless_host.hpp"
#include "platform/main_loop.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app::testing {

// A clock that moves only when the test advances it, firing due tasks in
// order of their time.
class ManualTimerService final : public TimerService {
 public:
  Clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void run_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back({now_ + delay, seq_++, std::move(task)});
  }
  // Runs due tasks one by one on the calling thread and looks for the earliest again after each,
  // so a task scheduled by another inside the span is fired too. For example, `advance(10s)` runs
  // a 400 ms timer and the 300 ms one it adds, with `now` reading 400 and then 700 ms into the
  // span.
  void advance(std::chrono::milliseconds by) {
    const auto until = now() + by;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        auto next = std::min_element(tasks_.begin(), tasks_.end(), [](auto& a, auto& b) {
          return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
        // An empty list gives `end()`, which is tested before `due` is read. With nothing left to
        // fire, the clock jumps to the end of the span.
        if (next == tasks_.end() || next->due > until) {
          now_ = until;
          return;
        }
        // Time steps to the task's due time before it runs, so the task reads that time from
        // `now`; `max` keeps the clock from going back for a task already overdue.
        now_ = std::max(now_, next->due);
        task = std::move(next->task);
        tasks_.erase(next);
      }
      // Called without the lock, as the task may call `now` or `run_after`, which take it.
      task();
    }
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  struct Entry {
    Clock::time_point due;
    std::uint64_t seq;
    std::function<void()> task;
  };
  std::mutex mutex_;
  Clock::time_point now_{};
  std::uint64_t seq_ = 0;
  std::vector<Entry> tasks_;
};

// Every log line at or above `level`, while alive.
class LogCapture {
 public:
  struct Line {
    base::log::Level level;
    std::string target;
    std::string message;
  };
  // Takes over the log's threshold and sink for as long as it lives. Two captures should not
  // overlap: the destructor puts the old threshold back but clears the sink.
  explicit LogCapture(base::log::Level level = base::log::Level::Debug)
      : previous_(base::log::threshold()) {
    base::log::set_threshold(level);
    base::log::set_sink_for_testing(
        [this](base::log::Level l, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          // Copies both views, whose text may not last beyond the call.
          lines_.push_back({l, std::string(target), std::string(message)});
        });
  }
  // The sink goes first, because it points to this object.
  ~LogCapture() {
    base::log::set_sink_for_testing({});
    base::log::set_threshold(previous_);
  }
  // Returns a copy, so a test can walk it while other threads still log.
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Messages that begin with `prefix`.
  std::vector<Line> starting_with(std::string_view prefix) const {
    std::vector<Line> out;
    for (auto& line : lines()) {
      if (std::string_view(line.message).starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

 private:
  base::log::Level previous_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Forwards to a window, failing the operations named in `failing` with
// "<operation> failed".
class FailingWindow final : public platform::Window {
 public:
  // `failing` holds the names that the methods below pass to `call`, such as "set_focus"; a name
  // that matches none has no effect. The set stays the same for the window's life.
  FailingWindow(std::shared_ptr<platform::Window> inner, std::set<std::string> failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}

  // The names in call order, refused calls included. Arguments are not recorded, so
  // `set_fullscreen(true)` and `set_fullscreen(false)` look alike, and `label` leaves no trace.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  const std::string& label() const override { return inner_->label(); }
  platform::HostResult<void> show() override {
    return call("show", [&] { return inner_->show(); });
  }
  platform::HostResult<void> hide() override {
    return call("hide", [&] { return inner_->hide(); });
  }
  platform::HostResult<void> minimize() override {
    return call("minimize", [&] { return inner_->minimize(); });
  }
  platform::HostResult<void> unminimize() override {
    return call("unminimize", [&] { return inner_->unminimize(); });
  }
  platform::HostResult<void> maximize() override {
    return call("maximize", [&] { return inner_->maximize(); });
  }
  platform::HostResult<void> unmaximize() override {
    return call("unmaximize", [&] { return inner_->unmaximize(); });
  }
  platform::HostResult<void> set_fullscreen(bool on) override {
    return call("set_fullscreen", [&] { return inner_->set_fullscreen(on); });
  }
  platform::HostResult<void> set_focus() override {
    return call("set_focus", [&] { return inner_->set_focus(); });
  }
  platform::HostResult<void> set_skip_taskbar(bool skip) override {
    return call("set_skip_taskbar", [&] { return inner_->set_skip_taskbar(skip); });
  }
  platform::HostResult<void> set_decorations(bool on) override {
    return call("set_decorations", [&] { return inner_->set_decorations(on); });
  }
  platform::HostResult<void> set_minimizable(bool on) override {
    return call("set_minimizable", [&] { return inner_->set_minimizable(on); });
  }
  platform::HostResult<void> set_maximizable(bool on) override {
    return call("set_maximizable", [&] { return inner_->set_maximizable(on); });
  }
  platform::HostResult<void> set_always_on_top(bool on) override {
    return call("set_always_on_top", [&] { return inner_->set_always_on_top(on); });
  }
  platform::HostResult<void> set_size(double w, double h) override {
    return call("set_size", [&] { return inner_->set_size(w, h); });
  }
  platform::HostResult<void> set_position(double x, double y) override {
    return call("set_position", [&] { return inner_->set_position(x, y); });
  }
  platform::HostResult<void> center() override {
    return call("center", [&] { return inner_->center(); });
  }
  platform::HostResult<void> close() override {
    return call("close", [&] { return inner_->close(); });
  }
  platform::HostResult<void> destroy() override {
    return call("destroy", [&] { return inner_->destroy(); });
  }
  platform::HostResult<bool> is_visible() const override {
    return call("is_visible", [&] { return inner_->is_visible(); });
  }
  platform::HostResult<bool> is_minimized() const override {
    return call("is_minimized", [&] { return inner_->is_minimized(); });
  }
  platform::HostResult<bool> is_maximized() const override {
    return call("is_maximized", [&] { return inner_->is_maximized(); });
  }
  platform::HostResult<bool> is_fullscreen() const override {
    return call("is_fullscreen", [&] { return inner_->is_fullscreen(); });
  }
  platform::HostResult<bool> is_focused() const override {
    return call("is_focused", [&] { return inner_->is_focused(); });
  }
  platform::HostResult<bool> is_skip_taskbar() const override {
    return call("is_skip_taskbar", [&] { return inner_->is_skip_taskbar(); });
  }
  platform::HostResult<platform::PhysicalSize> inner_size() const override {
    return call("inner_size", [&] { return inner_->inner_size(); });
  }
  platform::HostResult<platform::PhysicalPosition> outer_position() const override {
    return call("outer_position", [&] { return inner_->outer_position(); });
  }
  platform::HostResult<double> scale_factor() const override {
    return call("scale_factor", [&] { return inner_->scale_factor(); });
  }
  platform::HostResult<std::optional<platform::MonitorInfo>> current_monitor() const override {
    return call("current_monitor", [&] { return inner_->current_monitor(); });
  }

 private:
  // Records the name, then either fails without touching the inner window or returns what `f`
  // returns. The return type follows `f`, so one helper serves the `void`, `bool` and other
  // results. It is const because the queries use it too, hence the mutable lock and list.
  template <typename F>
  auto call(const std::string& name, F&& f) const -> decltype(f()) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(name);
    }
    if (failing_.contains(name)) return std::unexpected(name + " failed");
    return f();
  }

  std::shared_ptr<platform::Window> inner_;
  std::set<std::string> failing_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

// A window host whose `build_window` waits until the test opens the gate.
class GatedWindowHost final : public platform::WindowHost {
 public:
  // Keeps a reference, so `inner` has to outlive this host.
  explicit GatedWindowHost(platform::WindowHost& inner) : inner_(inner) {}

  // The gate stays open: builds that wait now go on, and later ones pass straight through.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int builds_started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  std::shared_ptr<platform::Window> get_window(std::string_view label) override {
    return inner_.get_window(label);
  }
  std::vector<std::shared_ptr<platform::Window>> windows() override { return inner_.windows(); }
  std::optional<platform::WindowConfig> window_config(std::string_view label) const override {
    return inner_.window_config(label);
  }
  platform::HostResult<std::shared_ptr<platform::Window>> build_window(
      const platform::WindowConfig& config) override {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so a test can see that a build has arrived while it is still held.
    ++started_;
    cv_.wait(lock, [&] { return open_; });
    // Released so that `open` and `builds_started` are not blocked while the inner host builds.
    lock.unlock();
    return inner_.build_window(config);
  }
  void set_event_handler(EventHandler handler) override {
    inner_.set_event_handler(std::move(handler));
  }

 private:
  platform::WindowHost& inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int started_ = 0;
};

// The main loop, run on a thread of its own for the fixture's lifetime.
class LoopThread {
 public:
  LoopThread() : thread_([this] { loop.run(); }) {}
  // The loop has to be told to exit before the join, which waits for `run` to return.
  ~LoopThread() {
    loop.exit_now(0);
    thread_.join();
  }
  // Waits until every closure posted before this call has run.
  void drain() {
    // The empty closure serves as a marker in the loop's queue. A failed assertion here returns
    // from `drain` alone; the calling test goes on.
    ASSERT_TRUE(loop.run_and_wait([] {}));
  }
  // Runs `f` on the loop thread and waits for it.
  void run(const std::function<void()>& f) { ASSERT_TRUE(loop.run_and_wait(f)); }

  // Declared before `thread_`, so it exists before the thread starts to run it.
  platform::MainLoop loop;

 private:
  std::thread thread_;
};

// The database is named twice, as the path the pool opens and inside the `sqlite:` URL; both have
// to point to the same `tarsk.db`.
inline AppStatePtr make_test_app_state(const std::filesystem::path& app_dir) {
  auto pool = core::DbPool::connect(app_dir / "tarsk.db");
  EXPECT_TRUE(pool.has_value());
  std::array<std::uint8_t, 32> key{};
  return std::make_shared<AppState>(app_dir, "sqlite:" + app_dir.string() + "/tarsk.db",
                                    std::move(*pool), core::MasterKey(key));
}

// Everything the window handlers reach, with the main window created
// (invisible, as at start-up) and the handlers attached.
struct WindowWorld {
  // `app` is filled and the states are registered before the handlers are attached, since the
  // handlers are given `app` to work through. `app` holds plain pointers to members of this
  // object, which therefore has to stay at one address.
  explicit WindowWorld(MainWindowStartMode mode = MainWindowStartMode::Visible,
                       std::vector<platform::WindowConfig> configs =
                           {platform::HeadlessWindowHost::main_window_config()},
                       bool register_writer = true)
      : windows(std::move(configs), &loop.loop), tray(&loop.loop) {
    app.loop = &loop.loop;
    app.events = &events;
    app.windows = &windows;
    app.tray = &tray;
    app.states = &states;
    state = make_test_app_state(home.path());
    states.manage(state);
    phase = std::make_shared<StartupPhase>(new_startup_phase("process.start"));
    states.manage(phase);
    startup = register_main_window_startup(states, mode);
    timers = std::make_shared<ManualTimerService>();
    // `writer` stays null when `register_writer` is false, so such a test must not use it.
    if (register_writer) writer = register_window_state_writer(states, home.path(), timers);
    EXPECT_TRUE(windows.create_startup_windows().has_value());
    attach_window_event_handlers(app);
  }

  // A rebuild still running ends while everything it reaches is alive.
  ~WindowWorld() { join_main_window_rebuild(app); }

  std::shared_ptr<platform::Window> main() { return windows.get_window("main"); }
  // A failed query counts as a test failure and then reads as false, so the test can go on.
  bool flag(platform::HostResult<bool> value) {
    EXPECT_TRUE(value.has_value());
    return value.value_or(false);
  }
  // Fires an event of a window and waits for its handling.
  void fire(std::string_view label, platform::WindowEvent event) {
    windows.fire_event(label, std::move(event));
    loop.drain();
  }
  // Waits for a running rebuild to end and for what it scheduled.
  void wait_for_rebuild() {
    // The join has to come before the drain: closures posted by the rebuild up to its end could
    // otherwise be missed.
    join_main_window_rebuild(app);
    ASSERT_FALSE(state->main_window_rebuilding.load());
    loop.drain();
  }

  // Declared first and so destroyed last: the writer's final flush may still write into this
  // folder.
  tarsk::testing::TempDir home;
  platform::HeadlessWindowHost windows;
  platform::HeadlessTrayHost tray;
  platform::RecordingEventSink events;
  ManagedState states;
  AppHandle app;
  AppStatePtr state;
  std::shared_ptr<StartupPhase> phase;
  std::shared_ptr<MainWindowStartup> startup;
  // State writes by timer happen only when a test advances this clock.
  std::shared_ptr<ManualTimerService> timers;
  std::shared_ptr<WindowStateWriter> writer;
  // Last, so the loop stops before anything its closures reach is destroyed.
  LoopThread loop;
};

}  // namespace tarsk::app::testing
