#pragma once

// Fixtures for the window life-cycle tests: a main loop on its own thread,
// the headless hosts, a registered `AppState`, `StartupPhase` and
// `MainWindowStartup`, a manual timer, and window decorators that fail
// chosen operations or hold a build until the test releases it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
#include "platform/event_sink.hpp"
#include "platform/headless_host.hpp"
#include "platform/main_loop.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app::window_testing {

// A clock that moves only when the test advances it, firing due tasks in
// order of their time.
class ManualTimerService final : public TimerService {
 public:
  Clock::time_point now() override;
  void run_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  // Moves the clock on by `by`, running each task that falls due on the way.
  void advance(std::chrono::milliseconds by);
  // The tasks not yet due.
  std::size_t waiting();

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

// Forwards to a window, failing the operations named in `failing` with
// "<operation> failed".
class FailingWindow final : public platform::Window {
 public:
  FailingWindow(std::shared_ptr<platform::Window> inner, std::set<std::string> failing);

  // The operations called so far, in order.
  std::vector<std::string> calls() const;

  const std::string& label() const override;
  platform::HostResult<void> show() override;
  platform::HostResult<void> hide() override;
  platform::HostResult<void> minimize() override;
  platform::HostResult<void> unminimize() override;
  platform::HostResult<void> maximize() override;
  platform::HostResult<void> unmaximize() override;
  platform::HostResult<void> set_fullscreen(bool on) override;
  platform::HostResult<void> set_focus() override;
  platform::HostResult<void> set_skip_taskbar(bool skip) override;
  platform::HostResult<void> set_decorations(bool on) override;
  platform::HostResult<void> set_minimizable(bool on) override;
  platform::HostResult<void> set_maximizable(bool on) override;
  platform::HostResult<void> set_always_on_top(bool on) override;
  platform::HostResult<void> set_app_icon(std::optional<platform::WindowIcons> icons) override;
  platform::HostResult<void> set_size(double w, double h) override;
  platform::HostResult<void> set_position(double x, double y) override;
  platform::HostResult<void> set_physical_size(platform::PhysicalSize size) override;
  platform::HostResult<void> set_physical_position(platform::PhysicalPosition position) override;
  platform::HostResult<void> set_min_size(std::optional<std::pair<double, double>> size) override;
  platform::HostResult<void> set_resizable(bool on) override;
  platform::HostResult<void> set_focusable(bool on) override;
  platform::HostResult<void> center() override;
  platform::HostResult<void> close() override;
  platform::HostResult<void> destroy() override;
  platform::HostResult<bool> is_visible() const override;
  platform::HostResult<bool> is_minimized() const override;
  platform::HostResult<bool> is_maximized() const override;
  platform::HostResult<bool> is_fullscreen() const override;
  platform::HostResult<bool> is_focused() const override;
  platform::HostResult<bool> is_skip_taskbar() const override;
  platform::HostResult<bool> is_always_on_top() const override;
  platform::HostResult<bool> is_decorated() const override;
  platform::HostResult<std::optional<platform::WindowIcons>> app_icon() const override;
  platform::HostResult<platform::PhysicalSize> inner_size() const override;
  platform::HostResult<platform::PhysicalSize> outer_size() const override;
  platform::HostResult<platform::PhysicalPosition> outer_position() const override;
  platform::HostResult<std::string> theme() const override;
  platform::HostResult<double> scale_factor() const override;
  platform::HostResult<std::optional<platform::MonitorInfo>> current_monitor() const override;

 private:
  template <typename F>
  auto call(const std::string& name, F&& f) const -> decltype(f());

  std::shared_ptr<platform::Window> inner_;
  std::set<std::string> failing_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

// A window host whose `build_window` waits until the test opens the gate.
class GatedWindowHost final : public platform::WindowHost {
 public:
  explicit GatedWindowHost(platform::WindowHost& inner);

  // Lets every waiting and later build go on.
  void open();
  int builds_started();

  std::shared_ptr<platform::Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<platform::Window>> windows() override;
  std::optional<platform::WindowConfig> window_config(std::string_view label) const override;
  platform::HostResult<std::shared_ptr<platform::Window>> build_window(
      const platform::WindowConfig& config) override;
  void set_event_handler(EventHandler handler) override;
  platform::HostResult<std::vector<platform::MonitorInfo>> available_monitors() override;
  platform::HostResult<std::optional<platform::MonitorInfo>> primary_monitor() override;
  platform::HostResult<platform::ScreenPoint> cursor_position() override;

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
  LoopThread();
  ~LoopThread();
  // Waits until every closure posted before this call has run.
  void drain();
  // Runs `f` on the loop thread and waits for it.
  void run(const std::function<void()>& f);

  platform::MainLoop loop;

 private:
  std::thread thread_;
};

// An `AppState` over a database in `app_dir` (not migrated).
AppStatePtr make_test_app_state(const std::filesystem::path& app_dir);

// Everything the window handlers reach, with the main window created
// (invisible, as at start-up) and the handlers attached.
struct WindowWorld {
  explicit WindowWorld(MainWindowStartMode mode = MainWindowStartMode::Visible,
                       std::vector<platform::WindowConfig> configs =
                           {platform::HeadlessWindowHost::main_window_config()},
                       bool register_writer = true);
  ~WindowWorld();

  std::shared_ptr<platform::Window> main();
  // The value of a query that must succeed; false after a failure.
  bool flag(platform::HostResult<bool> value);
  // Fires an event of a window and waits for its handling.
  void fire(std::string_view label, platform::WindowEvent event);
  // Waits for a running rebuild to end and for what it scheduled.
  void wait_for_rebuild();

  tarsk::testing::TempDir home;
  platform::HeadlessWindowHost windows;
  platform::HeadlessTrayHost tray;
  platform::RecordingEventSink events;
  ManagedState states;
  AppHandle app;
  AppStatePtr state;
  std::shared_ptr<StartupPhase> phase;
  std::shared_ptr<MainWindowStartup> startup;
  std::shared_ptr<ManualTimerService> timers;
  std::shared_ptr<WindowStateWriter> writer;
  // Last, so the loop stops before anything its closures reach is destroyed.
  LoopThread loop;
};

}  // namespace tarsk::app::window_testing
