/*
 * Supplies the parts of a window life-cycle test: a hand-moved clock, two decorators that disturb
 * window work, a main loop on its own thread, and `WindowWorld`, which joins them to the headless
 * hosts. In `WindowWorld` an event is fired from the test thread, and the loop is then drained so
 * that the closures posted for it have run before the test looks. Delayed work given to the manual
 * timers waits for `advance`, which runs it on the calling thread. The decorators wrap an existing
 * window or host and are put in place by the test.
 */
#include "app/testing/window_world.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <utility>

#include "core/crypto.hpp"
#include "core/db.hpp"

namespace tarsk::app::window_testing {

// ---- ManualTimerService

ManualTimerService::Clock::time_point ManualTimerService::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualTimerService::run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // The due time counts from the manual clock, which during `advance` stands at the running task's
  // own due time. `seq` keeps tasks with equal due times in the order they were added.
  tasks_.push_back({now_ + delay, seq_++, std::move(task)});
}

// Picks the earliest task again after each run, so tasks added on the way take part. For example,
// at 0 with tasks due at 5 and 10, `advance(8)` runs the first at 5; if that one adds a task with
// delay 3, it is due at 8 and runs too. The task due at 10 stays and the clock ends at 8. A task
// that keeps adding itself with zero delay would never let this return.
void ManualTimerService::advance(std::chrono::milliseconds by) {
  const auto until = now() + by;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      auto next = std::min_element(tasks_.begin(), tasks_.end(), [](auto& a, auto& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
      });
      if (next == tasks_.end() || next->due > until) {
        now_ = until;
        return;
      }
      // A task added with a negative delay is due in the past; the maximum keeps it from turning
      // the clock back.
      now_ = std::max(now_, next->due);
      task = std::move(next->task);
      // Taken out before it runs, since the task may itself add to the vector and invalidate the
      // iterator.
      tasks_.erase(next);
    }
    // Run without the lock: the task may call `now`, `run_after` or `waiting`, and the mutex is
    // not recursive.
    task();
  }
}

std::size_t ManualTimerService::waiting() {
  std::lock_guard lock(mutex_);
  // A task that is running has already left the list and is not counted.
  return tasks_.size();
}

// ---- FailingWindow

FailingWindow::FailingWindow(std::shared_ptr<platform::Window> inner, std::set<std::string> failing)
    : inner_(std::move(inner)), failing_(std::move(failing)) {}

std::vector<std::string> FailingWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The common path of every operation except `label`. The name is recorded before the failure
// check, so `calls` lists failed operations as well. A failing operation never reaches the inner
// window, whose state stays as it was. Names must match the strings passed below; one that matches
// none simply has no effect.
template <typename F>
auto FailingWindow::call(const std::string& name, F&& f) const -> decltype(f()) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(name);
  }
  // `failing_` does not change after construction, so it is read without the lock.
  if (failing_.contains(name)) return std::unexpected(name + " failed");
  // The lock is already released, so a slow inner operation does not hold up `calls` on another
  // thread.
  return f();
}

// Neither recorded nor able to fail, as it returns a plain reference and no result.
const std::string& FailingWindow::label() const { return inner_->label(); }

platform::HostResult<void> FailingWindow::show() {
  return call("show", [&] { return inner_->show(); });
}

platform::HostResult<void> FailingWindow::hide() {
  return call("hide", [&] { return inner_->hide(); });
}

platform::HostResult<void> FailingWindow::minimize() {
  return call("minimize", [&] { return inner_->minimize(); });
}

platform::HostResult<void> FailingWindow::unminimize() {
  return call("unminimize", [&] { return inner_->unminimize(); });
}

platform::HostResult<void> FailingWindow::maximize() {
  return call("maximize", [&] { return inner_->maximize(); });
}

platform::HostResult<void> FailingWindow::unmaximize() {
  return call("unmaximize", [&] { return inner_->unmaximize(); });
}

platform::HostResult<void> FailingWindow::set_fullscreen(bool on) {
  return call("set_fullscreen", [&] { return inner_->set_fullscreen(on); });
}

platform::HostResult<void> FailingWindow::set_focus() {
  return call("set_focus", [&] { return inner_->set_focus(); });
}

platform::HostResult<void> FailingWindow::set_skip_taskbar(bool skip) {
  return call("set_skip_taskbar", [&] { return inner_->set_skip_taskbar(skip); });
}

platform::HostResult<void> FailingWindow::set_decorations(bool on) {
  return call("set_decorations", [&] { return inner_->set_decorations(on); });
}

platform::HostResult<void> FailingWindow::set_minimizable(bool on) {
  return call("set_minimizable", [&] { return inner_->set_minimizable(on); });
}

platform::HostResult<void> FailingWindow::set_maximizable(bool on) {
  return call("set_maximizable", [&] { return inner_->set_maximizable(on); });
}

platform::HostResult<void> FailingWindow::set_always_on_top(bool on) {
  return call("set_always_on_top", [&] { return inner_->set_always_on_top(on); });
}
platform::HostResult<void> FailingWindow::set_app_icon(std::optional<platform::WindowIcons> icons) {
  // The move happens inside the closure, which runs at most once, and not at all when the
  // operation is set to fail.
  return call("set_app_icon", [&] { return inner_->set_app_icon(std::move(icons)); });
}

platform::HostResult<void> FailingWindow::set_size(double w, double h) {
  return call("set_size", [&] { return inner_->set_size(w, h); });
}

platform::HostResult<void> FailingWindow::set_position(double x, double y) {
  return call("set_position", [&] { return inner_->set_position(x, y); });
}

platform::HostResult<void> FailingWindow::set_physical_size(platform::PhysicalSize size) {
  // Has a name of its own: failing `set_size` leaves this one working, and the reverse.
  return call("set_physical_size", [&] { return inner_->set_physical_size(size); });
}

platform::HostResult<void> FailingWindow::set_physical_position(
    platform::PhysicalPosition position) {
  return call("set_physical_position", [&] { return inner_->set_physical_position(position); });
}

platform::HostResult<void> FailingWindow::set_min_size(
    std::optional<std::pair<double, double>> size) {
  return call("set_min_size", [&] { return inner_->set_min_size(size); });
}

platform::HostResult<void> FailingWindow::set_resizable(bool on) {
  return call("set_resizable", [&] { return inner_->set_resizable(on); });
}

platform::HostResult<void> FailingWindow::set_focusable(bool on) {
  return call("set_focusable", [&] { return inner_->set_focusable(on); });
}

platform::HostResult<void> FailingWindow::center() {
  return call("center", [&] { return inner_->center(); });
}

platform::HostResult<void> FailingWindow::close() {
  return call("close", [&] { return inner_->close(); });
}

platform::HostResult<void> FailingWindow::destroy() {
  return call("destroy", [&] { return inner_->destroy(); });
}

platform::HostResult<bool> FailingWindow::is_visible() const {
  // Queries are recorded like changes, so an expected list of calls has to include the reads the
  // tested code makes.
  return call("is_visible", [&] { return inner_->is_visible(); });
}

platform::HostResult<bool> FailingWindow::is_minimized() const {
  return call("is_minimized", [&] { return inner_->is_minimized(); });
}

platform::HostResult<bool> FailingWindow::is_maximized() const {
  return call("is_maximized", [&] { return inner_->is_maximized(); });
}

platform::HostResult<bool> FailingWindow::is_fullscreen() const {
  return call("is_fullscreen", [&] { return inner_->is_fullscreen(); });
}

platform::HostResult<bool> FailingWindow::is_focused() const {
  return call("is_focused", [&] { return inner_->is_focused(); });
}

platform::HostResult<bool> FailingWindow::is_skip_taskbar() const {
  return call("is_skip_taskbar", [&] { return inner_->is_skip_taskbar(); });
}
platform::HostResult<bool> FailingWindow::is_always_on_top() const {
  return call("is_always_on_top", [&] { return inner_->is_always_on_top(); });
}
platform::HostResult<bool> FailingWindow::is_decorated() const {
  return call("is_decorated", [&] { return inner_->is_decorated(); });
}
platform::HostResult<std::optional<platform::WindowIcons>> FailingWindow::app_icon() const {
  return call("app_icon", [&] { return inner_->app_icon(); });
}

platform::HostResult<platform::PhysicalSize> FailingWindow::inner_size() const {
  return call("inner_size", [&] { return inner_->inner_size(); });
}

platform::HostResult<platform::PhysicalPosition> FailingWindow::outer_position() const {
  return call("outer_position", [&] { return inner_->outer_position(); });
}

platform::HostResult<platform::PhysicalSize> FailingWindow::outer_size() const {
  return call("outer_size", [&] { return inner_->outer_size(); });
}

platform::HostResult<std::string> FailingWindow::theme() const {
  return call("theme", [&] { return inner_->theme(); });
}

platform::HostResult<double> FailingWindow::scale_factor() const {
  return call("scale_factor", [&] { return inner_->scale_factor(); });
}

platform::HostResult<std::optional<platform::MonitorInfo>> FailingWindow::current_monitor() const {
  return call("current_monitor", [&] { return inner_->current_monitor(); });
}

// ---- GatedWindowHost

GatedWindowHost::GatedWindowHost(platform::WindowHost& inner) : inner_(inner) {}

void GatedWindowHost::open() {
  {
    // Set under the mutex so that a build between checking the flag and going to sleep cannot miss
    // the wake-up. Nothing closes the gate again.
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

int GatedWindowHost::builds_started() {
  std::lock_guard lock(mutex_);
  // Counts builds that have reached the gate, whether still held or long finished; it never goes
  // down.
  return started_;
}

std::shared_ptr<platform::Window> GatedWindowHost::get_window(std::string_view label) {
  return inner_.get_window(label);
}

std::vector<std::shared_ptr<platform::Window>> GatedWindowHost::windows() {
  return inner_.windows();
}

std::optional<platform::WindowConfig> GatedWindowHost::window_config(std::string_view label) const {
  return inner_.window_config(label);
}

platform::HostResult<std::shared_ptr<platform::Window>> GatedWindowHost::build_window(
    const platform::WindowConfig& config) {
  std::unique_lock lock(mutex_);
  // Counted before the wait, so a test can poll `builds_started` to learn that a build is being
  // held.
  ++started_;
  // Gives up the mutex while waiting, which lets `open` and `builds_started` in. There is no time
  // limit: a test has to open the gate before it joins a thread that builds.
  cv_.wait(lock, [&] { return open_; });
  // The inner build runs unlocked, so several released builds do not queue behind each other here.
  lock.unlock();
  return inner_.build_window(config);
}

void GatedWindowHost::set_event_handler(EventHandler handler) {
  inner_.set_event_handler(std::move(handler));
}

platform::HostResult<std::vector<platform::MonitorInfo>> GatedWindowHost::available_monitors() {
  return inner_.available_monitors();
}

platform::HostResult<std::optional<platform::MonitorInfo>> GatedWindowHost::primary_monitor() {
  return inner_.primary_monitor();
}

platform::HostResult<platform::ScreenPoint> GatedWindowHost::cursor_position() {
  return inner_.cursor_position();
}

// ---- LoopThread

LoopThread::LoopThread() : thread_([this] { loop.run(); }) {}

LoopThread::~LoopThread() {
  // The loop has to end before the join, which would otherwise wait forever.
  loop.exit_now(0);
  thread_.join();
}

void LoopThread::drain() {
  // An empty closure serves as a marker behind those already posted. Closures that these post in
  // turn may land behind the marker and still be waiting on return.
  ASSERT_TRUE(loop.run_and_wait([] {}));
}

void LoopThread::run(const std::function<void()>& f) { ASSERT_TRUE(loop.run_and_wait(f)); }

// ---- WindowWorld

AppStatePtr make_test_app_state(const std::filesystem::path& app_dir) {
  auto pool = core::DbPool::connect(app_dir / "tarsk.db");
  EXPECT_TRUE(pool.has_value());
  std::array<std::uint8_t, 32> key{};
  // The address names the same file the pool has opened.
  return std::make_shared<AppState>(app_dir, "sqlite:" + app_dir.string() + "/tarsk.db",
                                    std::move(*pool), core::MasterKey(key));
}

WindowWorld::WindowWorld(MainWindowStartMode mode, std::vector<platform::WindowConfig> configs,
                         bool register_writer)
    : windows(std::move(configs), &loop.loop), tray(&loop.loop) {
  // The loop thread already runs here, since all members are initialised before the constructor's
  // body.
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
  // Without a writer the field stays null and none is registered. With one, what it delays through
  // `timers` waits for the test to advance them.
  if (register_writer) writer = register_window_state_writer(states, home.path(), timers);
  EXPECT_TRUE(windows.create_startup_windows().has_value());
  attach_window_event_handlers(app);
}

// A rebuild still running ends while everything it reaches is alive.
WindowWorld::~WindowWorld() { join_main_window_rebuild(app); }

std::shared_ptr<platform::Window> WindowWorld::main() { return windows.get_window("main"); }

bool WindowWorld::flag(platform::HostResult<bool> value) {
  // Not fatal, so the test goes on with false; the recorded failure tells this from a real false.
  EXPECT_TRUE(value.has_value());
  return value.value_or(false);
}

void WindowWorld::fire(std::string_view label, platform::WindowEvent event) {
  windows.fire_event(label, std::move(event));
  loop.drain();
}

void WindowWorld::wait_for_rebuild() {
  // Joined before draining, so closures the rebuild posts up to its end are covered by the drain.
  // A rebuild held by a `GatedWindowHost` needs its gate opened first.
  join_main_window_rebuild(app);
  ASSERT_FALSE(state->main_window_rebuilding.load());
  loop.drain();
}

}  // namespace tarsk::app::window_testing
