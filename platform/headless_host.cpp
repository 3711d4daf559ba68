/*
 * Simulates windows, monitors, a tray and a notifier in memory, so that code written against the
 * host interfaces runs without a display. The window host and its windows share one record, whose
 * mutex guards the window map, the monitor layout and the state inside each window. Window methods
 * lock it, check for a scripted failure and for destruction, then read or change plain fields.
 * Events pass through `deliver`, which calls the handler without the lock, on the main loop's
 * thread when a loop was given. The tray follows the same pattern with a mutex of its own, and the
 * notifier keeps a list of what it was told to show.
 */
#include "platform/headless_host.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/main_loop.hpp"

namespace tarsk::platform {

namespace {

std::string destroyed_error(std::string_view label) {
  return "window `" + std::string(label) + "` no longer exists";
}

// Rounds to the nearest pixel, halves away from zero: 801 at scale 1.5 is 1201.5 and gives 1202.
// Zero and negative results become 0, because converting a negative double to an unsigned type is
// undefined.
std::uint32_t to_physical(double logical, double scale) {
  double value = std::round(logical * scale);
  return value <= 0 ? 0u : static_cast<std::uint32_t>(value);
}

}  // namespace

// The state behind the host, held by shared pointer from the host, from each window and from
// events waiting in the loop. Methods ending in `_locked` expect the caller to hold `mutex`, which
// is not recursive, so they must not lock it again.
struct HeadlessWindowHost::Shared {
  mutable std::mutex mutex;
  std::vector<WindowConfig> configs;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows;
  MonitorLayout layout{
      {MonitorInfo{"headless", PhysicalSize{1920, 1080}, PhysicalPosition{0, 0}, 1.0, {}}}, 0};
  std::shared_ptr<DesktopScreen> screen;
  ScreenPoint cursor;
  std::string theme = "light";
  // While this is not empty, the calls that check it fail with this text.
  std::string failure;
  EventHandler handler;
  // Counts every window built and is not lowered when one is destroyed.
  std::size_t built = 0;

  // The primary monitor, else the first; null without monitors.
  const MonitorInfo* main_monitor_locked() const {
    // The index is checked against the list because a layout set from outside may name a primary
    // monitor that is not in it.
    if (layout.primary && *layout.primary < layout.monitors.size()) {
      return &layout.monitors[*layout.primary];
    }
    return layout.monitors.empty() ? nullptr : &layout.monitors.front();
  }
  // The monitor holding a point, else the main one.
  const MonitorInfo* monitor_at_locked(PhysicalPosition point) const {
    for (const auto& m : layout.monitors) {
      // The right and bottom edges are excluded, so a point on the border of two adjoining
      // monitors belongs to one of them: a monitor 1920 wide at x 0 holds 0 to 1919. The sum is
      // made in 64 bits so that a large position plus a width cannot overflow.
      if (point.x >= m.position.x &&
          point.x < m.position.x + static_cast<std::int64_t>(m.size.width) &&
          point.y >= m.position.y &&
          point.y < m.position.y + static_cast<std::int64_t>(m.size.height)) {
        return &m;
      }
    }
    return main_monitor_locked();
  }
};

// One simulated window. Callers may keep their pointer after the window is destroyed; from then on
// its methods, apart from `label`, return an error.
class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  HeadlessWindow(HeadlessWindowHost* host, std::shared_ptr<HeadlessWindowHost::Shared> shared,
                 const WindowConfig& config)
      : host_(host), shared_(std::move(shared)), label_(config.label), config_(config) {
    // `build_window` holds the mutex while it constructs the window, so only `_locked` helpers may
    // be used here; a call to `set` or `get` would deadlock.
    const MonitorInfo* monitor = shared_->main_monitor_locked();
    double scale = monitor ? monitor->scale_factor : 1.0;
    visible_ = config.visible;
    decorations_ = config.decorations;
    resizable_ = config.resizable;
    focusable_ = config.focusable;
    always_on_top_ = config.always_on_top;
    skip_taskbar_ = config.skip_taskbar;
    // A minimum size counts only when the config gives both sides.
    if (config.min_width && config.min_height) min_size_ = {*config.min_width, *config.min_height};
    size_ = {to_physical(config.width, scale), to_physical(config.height, scale)};
    // The position depends on `size_`, so this must follow the size computation.
    centre_locked();
  }

  const std::string& label() const override { return label_; }

  HostResult<void> show() override {
    return set([](HeadlessWindow& w) { w.visible_ = true; });
  }
  HostResult<void> hide() override {
    return set([](HeadlessWindow& w) { w.visible_ = false; });
  }
  HostResult<void> minimize() override {
    return set([](HeadlessWindow& w) { w.minimized_ = true; });
  }
  HostResult<void> unminimize() override {
    return set([](HeadlessWindow& w) { w.minimized_ = false; });
  }
  HostResult<void> maximize() override {
    return set([](HeadlessWindow& w) { w.maximized_ = true; });
  }
  HostResult<void> unmaximize() override {
    return set([](HeadlessWindow& w) { w.maximized_ = false; });
  }
  HostResult<void> set_fullscreen(bool on) override {
    return set([on](HeadlessWindow& w) { w.fullscreen_ = on; });
  }
  HostResult<void> set_focus() override {
    // Changes the flag of this window alone. Other windows keep theirs until a Focused event is
    // fired at them.
    return set([](HeadlessWindow& w) { w.focused_ = true; });
  }
  HostResult<void> set_skip_taskbar(bool skip) override {
    return set([skip](HeadlessWindow& w) { w.skip_taskbar_ = skip; });
  }
  HostResult<void> set_decorations(bool on) override {
    return set([on](HeadlessWindow& w) { w.decorations_ = on; });
  }
  HostResult<void> set_minimizable(bool on) override {
    return set([on](HeadlessWindow& w) { w.minimizable_ = on; });
  }
  HostResult<void> set_maximizable(bool on) override {
    return set([on](HeadlessWindow& w) { w.maximizable_ = on; });
  }
  HostResult<void> set_always_on_top(bool on) override {
    return set([on](HeadlessWindow& w) {
      w.always_on_top_ = on;
      // Each call is recorded, even one that repeats the current value. The initial value from the
      // config is not in the list.
      w.on_top_calls_.push_back(on);
    });
  }
  HostResult<void> set_app_icon(std::optional<WindowIcons> icons) override {
    // Capturing by reference is enough because `set` runs the function before it returns. If the
    // window refuses the call, nothing is moved.
    return set([&icons](HeadlessWindow& w) { w.icons_ = std::move(icons); });
  }
  HostResult<void> set_size(double width, double height) override {
    return set([width, height](HeadlessWindow& w) {
      // The scale is that of the monitor holding the window's top left corner, or 1.0 without
      // monitors. At scale 2, 800 by 600 is stored as 1600 by 1200.
      double scale = w.scale_locked();
      w.size_ = {to_physical(width, scale), to_physical(height, scale)};
    });
  }
  HostResult<void> set_position(double x, double y) override {
    return set([x, y](HeadlessWindow& w) {
      // The scale is read before the position changes, so it comes from the monitor the window is
      // leaving, not from the one it moves to.
      double scale = w.scale_locked();
      w.position_ = {static_cast<std::int32_t>(std::lround(x * scale)),
                     static_cast<std::int32_t>(std::lround(y * scale))};
    });
  }
  HostResult<void> set_physical_size(PhysicalSize size) override {
    return set([size](HeadlessWindow& w) { w.size_ = size; });
  }
  HostResult<void> set_physical_position(PhysicalPosition position) override {
    return set([position](HeadlessWindow& w) { w.position_ = position; });
  }
  HostResult<void> set_min_size(std::optional<std::pair<double, double>> size) override {
    return set([size](HeadlessWindow& w) { w.min_size_ = size; });
  }
  HostResult<void> set_resizable(bool on) override {
    return set([on](HeadlessWindow& w) { w.resizable_ = on; });
  }
  HostResult<void> set_focusable(bool on) override {
    return set([on](HeadlessWindow& w) { w.focusable_ = on; });
  }
  HostResult<void> center() override {
    return set([](HeadlessWindow& w) { w.centre_locked(); });
  }
  // Only asks for the window to close. The handler sees the request first and may prevent it;
  // otherwise `deliver` goes on to `destroy`. With a loop, a call from another thread returns
  // before any of this has happened.
  HostResult<void> close() override {
    if (auto alive = check(); !alive) return alive;
    host_->deliver(shared_from_this(), WindowEvent::close_requested());
    return {};
  }
  HostResult<void> destroy() override {
    if (auto alive = check(); !alive) return alive;
    // The window leaves the host before the event goes out. A handler for Destroyed therefore no
    // longer finds the label and may build a new window with it. `shared_from_this` keeps this
    // object alive until the event has run, even if the map held the last other reference.
    host_->remove(label_);
    host_->deliver(shared_from_this(), WindowEvent(WindowEventKind::Destroyed));
    return {};
  }

  HostResult<bool> is_visible() const override {
    return get([](auto& w) { return w.visible_; });
  }
  HostResult<bool> is_minimized() const override {
    return get([](auto& w) { return w.minimized_; });
  }
  HostResult<bool> is_maximized() const override {
    return get([](auto& w) { return w.maximized_; });
  }
  HostResult<bool> is_fullscreen() const override {
    return get([](auto& w) { return w.fullscreen_; });
  }
  HostResult<bool> is_focused() const override {
    return get([](auto& w) { return w.focused_; });
  }
  HostResult<bool> is_skip_taskbar() const override {
    return get([](auto& w) { return w.skip_taskbar_; });
  }
  HostResult<bool> is_always_on_top() const override {
    return get([](auto& w) { return w.always_on_top_; });
  }
  HostResult<bool> is_decorated() const override {
    return get([](auto& w) { return w.decorations_; });
  }
  HostResult<std::optional<WindowIcons>> app_icon() const override {
    return get([](auto& w) { return w.icons_; });
  }
  HostResult<PhysicalSize> inner_size() const override {
    return get([](auto& w) { return w.size_; });
  }
  HostResult<PhysicalSize> outer_size() const override {
    // Headless windows have no frame: the outer size is the inner one.
    return get([](auto& w) { return w.size_; });
  }
  HostResult<PhysicalPosition> outer_position() const override {
    return get([](auto& w) { return w.position_; });
  }
  HostResult<std::string> theme() const override {
    return get([](auto& w) { return w.shared_->theme; });
  }
  HostResult<double> scale_factor() const override {
    return get([](auto& w) { return w.scale_locked(); });
  }
  HostResult<std::optional<MonitorInfo>> current_monitor() const override {
    return get([](auto& w) -> std::optional<MonitorInfo> {
      const MonitorInfo* m = w.monitor_locked();
      return m ? std::optional(*m) : std::nullopt;
    });
  }

  // Under the host's lock.
  HeadlessWindowRecord record_locked() const {
    return {config_,       resizable_,   focusable_, always_on_top_,
            skip_taskbar_, decorations_, min_size_,  on_top_calls_};
  }

  // Called by the host with the lock held.
  void mark_destroyed_locked() { destroyed_ = true; }
  // Brings the stored state in line with an event, so that the handler reads the new values from
  // the window. Kinds without a stored value change nothing.
  void apply_event_locked(const WindowEvent& event) {
    switch (event.kind()) {
      case WindowEventKind::Resized:
        size_ = event.size;
        break;
      case WindowEventKind::Moved:
        position_ = event.position;
        break;
      case WindowEventKind::Focused:
        focused_ = event.focused;
        break;
      default:
        break;
    }
  }

 private:
  const MonitorInfo* monitor_locked() const { return shared_->monitor_at_locked(position_); }
  double scale_locked() const {
    const MonitorInfo* m = monitor_locked();
    return m ? m->scale_factor : 1.0;
  }
  // Centres on the main monitor, not on the one the window is on, and leaves the position alone
  // when there is no monitor. A window of 800 by 600 on 1920 by 1080 at the origin lands at 560,
  // 240. The sizes are made signed before subtracting, so a window 2000 wide gets x -40 instead of
  // a huge unsigned value.
  void centre_locked() {
    const MonitorInfo* main = shared_->main_monitor_locked();
    if (!main) return;
    const auto& m = *main;
    position_ = {
        m.position.x +
            (static_cast<std::int32_t>(m.size.width) - static_cast<std::int32_t>(size_.width)) / 2,
        m.position.y +
            (static_cast<std::int32_t>(m.size.height) - static_cast<std::int32_t>(size_.height)) /
                2};
  }

  // For `close` and `destroy`, which must release the mutex before they call the host, because the
  // host locks it again.
  HostResult<void> check() const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->failure.empty()) return std::unexpected(shared_->failure);
    if (destroyed_) return std::unexpected(destroyed_error(label_));
    return {};
  }

  // Runs the change under the lock once the window is known to be usable. The function must not
  // call a public method of the window or the host, as these take the same mutex. No event is sent
  // for a change made this way; `fire_event` does that. A scripted failure is reported ahead of
  // destruction.
  template <typename F>
  HostResult<void> set(F&& f) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->failure.empty()) return std::unexpected(shared_->failure);
    if (destroyed_) return std::unexpected(destroyed_error(label_));
    f(*this);
    return {};
  }

  // The lambdas return by value, so the result is copied while the lock is held and later changes
  // do not reach it.
  template <typename F>
  auto get(F&& f) const -> HostResult<decltype(f(*this))> {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->failure.empty()) return std::unexpected(shared_->failure);
    if (destroyed_) return std::unexpected(destroyed_error(label_));
    return f(*this);
  }

  // Not owned. The host's destructor marks its windows destroyed, and `close` and `destroy` check
  // that mark before they use this pointer.
  HeadlessWindowHost* host_;
  std::shared_ptr<HeadlessWindowHost::Shared> shared_;
  std::string label_;
  bool destroyed_ = false;
  bool visible_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  bool fullscreen_ = false;
  bool focused_ = false;
  bool skip_taskbar_ = false;
  bool decorations_ = true;
  bool minimizable_ = true;
  bool maximizable_ = true;
  bool always_on_top_ = false;
  bool resizable_ = true;
  bool focusable_ = true;
  std::optional<std::pair<double, double>> min_size_;
  std::vector<bool> on_top_calls_;
  WindowConfig config_;
  std::optional<WindowIcons> icons_;
  PhysicalSize size_;
  PhysicalPosition position_;
};

HeadlessWindowHost::HeadlessWindowHost(std::vector<WindowConfig> configs, MainLoop* loop)
    : shared_(std::make_shared<Shared>()), loop_(loop) {
  shared_->configs = std::move(configs);
}

HeadlessWindowHost::~HeadlessWindowHost() {
  // Each window refers to the shared record; the record lets go of the
  // windows here, so neither keeps the other alive.
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows;
  // Both locals are declared outside the locked block, so the windows and whatever the handler
  // captured are released after the mutex. No Destroyed event is sent for these windows.
  EventHandler handler;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& [label, window] : shared_->windows) window->mark_destroyed_locked();
    windows.swap(shared_->windows);
    handler.swap(shared_->handler);
  }
}

// The window is created at startup but hidden, so it stays invisible until `show` is called.
WindowConfig HeadlessWindowHost::main_window_config() {
  WindowConfig config;
  config.label = "main";
  config.min_width = 800;
  config.min_height = 600;
  config.create = true;
  config.visible = false;
  config.title_bar_style = "overlay";
  config.hidden_title = true;
  return config;
}

std::shared_ptr<Window> HeadlessWindowHost::get_window(std::string_view label) {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->windows.find(label);
  if (found == shared_->windows.end()) return nullptr;
  return found->second;
}

std::vector<std::shared_ptr<Window>> HeadlessWindowHost::windows() {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::shared_ptr<Window>> out;
  // The map is sorted by label, so the windows come in label order and not in the order they were
  // built.
  for (auto& [label, window] : shared_->windows) out.push_back(window);
  return out;
}

std::optional<WindowConfig> HeadlessWindowHost::window_config(std::string_view label) const {
  std::lock_guard lock(shared_->mutex);
  // Searches the configs given to the constructor, and the first with the label wins. A window
  // built from another config is not found here, while a config whose window was never built is.
  for (const auto& config : shared_->configs) {
    if (config.label == label) return config;
  }
  return std::nullopt;
}

HostResult<std::shared_ptr<Window>> HeadlessWindowHost::build_window(const WindowConfig& config) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->failure.empty()) return std::unexpected(shared_->failure);
  // The label must be free among living windows; `remove` frees it again.
  if (shared_->windows.contains(config.label)) {
    return std::unexpected("a window labelled `" + config.label + "` already exists");
  }
  auto window = std::make_shared<HeadlessWindow>(this, shared_, config);
  shared_->windows.emplace(config.label, window);
  ++shared_->built;
  return window;
}

void HeadlessWindowHost::set_event_handler(EventHandler handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->handler = std::move(handler);
}

HostResult<void> HeadlessWindowHost::create_startup_windows() {
  std::vector<WindowConfig> configs;
  {
    std::lock_guard lock(shared_->mutex);
    // Works on a copy because `build_window` takes the mutex itself. The first error ends the
    // loop, and windows built before it remain.
    configs = shared_->configs;
  }
  for (const auto& config : configs) {
    if (!config.create) continue;
    auto built = build_window(config);
    if (!built) return std::unexpected(built.error());
  }
  return {};
}

void HeadlessWindowHost::set_monitor(std::optional<MonitorInfo> monitor) {
  MonitorLayout layout;
  // Without a monitor the layout is empty: scales become 1.0 and centring does nothing. Windows
  // that already exist keep their physical size and position.
  if (monitor) layout = {{std::move(*monitor)}, 0};
  set_monitors(std::move(layout));
}

std::optional<MonitorInfo> HeadlessWindowHost::monitor() const {
  std::lock_guard lock(shared_->mutex);
  const MonitorInfo* m = shared_->main_monitor_locked();
  return m ? std::optional(*m) : std::nullopt;
}

void HeadlessWindowHost::set_monitors(MonitorLayout layout) {
  std::lock_guard lock(shared_->mutex);
  shared_->layout = std::move(layout);
}

void HeadlessWindowHost::set_cursor_position(ScreenPoint point) {
  std::lock_guard lock(shared_->mutex);
  shared_->cursor = point;
}

void HeadlessWindowHost::set_screen(std::shared_ptr<DesktopScreen> screen) {
  std::lock_guard lock(shared_->mutex);
  shared_->screen = std::move(screen);
}

void HeadlessWindowHost::set_theme(std::string theme) {
  std::lock_guard lock(shared_->mutex);
  shared_->theme = std::move(theme);
}

HostResult<std::vector<MonitorInfo>> HeadlessWindowHost::available_monitors() {
  std::shared_ptr<DesktopScreen> screen;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->failure.empty()) return std::unexpected(shared_->failure);
    if (!shared_->screen) return shared_->layout.monitors;
    screen = shared_->screen;
  }
  // The desktop is asked without the lock; what it says is kept for the
  // windows' scale and monitor.
  auto layout = screen->monitors();
  if (!layout) return std::unexpected(std::move(layout).error());
  std::lock_guard lock(shared_->mutex);
  // Replaces what `set_monitors` stored, so with a screen attached the scripted layout lasts only
  // until the next query. The copy comes first because the next line moves the list out.
  shared_->layout = *layout;
  return std::move(layout->monitors);
}

HostResult<std::optional<MonitorInfo>> HeadlessWindowHost::primary_monitor() {
  std::shared_ptr<DesktopScreen> screen;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->failure.empty()) return std::unexpected(shared_->failure);
    screen = shared_->screen;
  }
  if (screen) {
    // Called for its refresh of the stored layout. The lock above has been released by now, since
    // `available_monitors` takes it too.
    if (auto listed = available_monitors(); !listed) return std::unexpected(listed.error());
  }
  std::lock_guard lock(shared_->mutex);
  const auto& layout = shared_->layout;
  // Having no primary monitor is a success with an empty value, not an error. Unlike `monitor`,
  // this does not fall back to the first one.
  if (!layout.primary || *layout.primary >= layout.monitors.size()) return std::nullopt;
  return std::optional(layout.monitors[*layout.primary]);
}

HostResult<ScreenPoint> HeadlessWindowHost::cursor_position() {
  std::shared_ptr<DesktopScreen> screen;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->failure.empty()) return std::unexpected(shared_->failure);
    if (!shared_->screen) return shared_->cursor;
    screen = shared_->screen;
  }
  return screen->pointer();
}

void HeadlessWindowHost::set_failure_for_testing(std::string error) {
  std::lock_guard lock(shared_->mutex);
  // An empty string ends the failure. Lookups such as `get_window` and events fired by
  // `fire_event` do not check it.
  shared_->failure = std::move(error);
}

std::optional<HeadlessWindowRecord> HeadlessWindowHost::window_record(
    std::string_view label) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->windows.find(label);
  if (found == shared_->windows.end()) return std::nullopt;
  return found->second->record_locked();
}

std::size_t HeadlessWindowHost::built_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->built;
}

void HeadlessWindowHost::fire_event(std::string_view label, WindowEvent event) {
  std::shared_ptr<HeadlessWindow> window;
  {
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->windows.find(label);
    if (found == shared_->windows.end()) return;
    window = found->second;
    // The state changes at once, even when the handler is only posted to the loop. A label without
    // a window is ignored.
    window->apply_event_locked(event);
  }
  deliver(window, std::move(event));
}

void HeadlessWindowHost::remove(std::string_view label) {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->windows.find(label);
  if (found == shared_->windows.end()) return;
  // Others may still hold the window, so it is marked before the map lets go of it.
  found->second->mark_destroyed_locked();
  shared_->windows.erase(found);
}

// Runs the handler in place when there is no loop or the caller is already on its thread;
// otherwise posts it. The task holds the shared record and the window, so both outlive the wait.
void HeadlessWindowHost::deliver(const std::shared_ptr<HeadlessWindow>& window, WindowEvent event) {
  auto shared = shared_;
  auto run = [this, shared, window, event = std::move(event)]() {
    EventHandler handler;
    {
      std::lock_guard lock(shared->mutex);
      // The handler is read when the event runs, not when it was posted, so a handler replaced in
      // between receives it. Calling the copy without the lock lets it use the window and the
      // host.
      handler = shared->handler;
    }
    if (handler) handler(*window, event);
    // The default action for a close request, after the handler has had its say. The result is
    // dropped: the handler may already have destroyed the window, and then this call merely
    // returns an error.
    if (event.kind() == WindowEventKind::CloseRequested && !event.close_prevented()) {
      (void)window->destroy();
    }
  };
  if (loop_ && !loop_->is_loop_thread()) {
    loop_->post(std::move(run));
  } else {
    run();
  }
}

// ---------------------------------------------------------------- tray

HeadlessTrayHost::HeadlessTrayHost(MainLoop* loop) : loop_(loop) {}

HostResult<void> HeadlessTrayHost::create_icon(const TrayIconConfig& config) {
  std::lock_guard lock(mutex_);
  // Only creation checks this flag. Icons made earlier stay and can still be changed or removed.
  if (!available_) return std::unexpected(std::string("system tray is unavailable"));
  if (icons_.contains(config.id)) {
    return std::unexpected("a tray icon with id `" + config.id + "` already exists");
  }
  icons_.emplace(config.id, config);
  return {};
}

HostResult<void> HeadlessTrayHost::remove_icon(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto found = icons_.find(id);
  if (found == icons_.end()) return std::unexpected("no tray icon `" + std::string(id) + "`");
  icons_.erase(found);
  return {};
}

bool HeadlessTrayHost::has_icon(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return icons_.find(id) != icons_.end();
}

HostResult<void> HeadlessTrayHost::set_tooltip(std::string_view id, std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  auto found = icons_.find(id);
  if (found == icons_.end()) return std::unexpected("no tray icon `" + std::string(id) + "`");
  found->second.tooltip = std::string(tooltip);
  return {};
}

HostResult<void> HeadlessTrayHost::set_picture(std::string_view id, const RgbaImage& picture) {
  std::lock_guard lock(mutex_);
  auto found = icons_.find(id);
  if (found == icons_.end()) return std::unexpected("no tray icon `" + std::string(id) + "`");
  found->second.picture = picture;
  return {};
}

HostResult<void> HeadlessTrayHost::set_menu(std::string_view id, std::vector<TrayMenuItem> menu) {
  std::lock_guard lock(mutex_);
  auto found = icons_.find(id);
  if (found == icons_.end()) return std::unexpected("no tray icon `" + std::string(id) + "`");
  found->second.menu = std::move(menu);
  return {};
}

void HeadlessTrayHost::set_icon_event_handler(IconEventHandler handler) {
  std::lock_guard lock(mutex_);
  icon_handler_ = std::move(handler);
}

void HeadlessTrayHost::set_menu_handler(MenuHandler handler) {
  std::lock_guard lock(mutex_);
  menu_handler_ = std::move(handler);
}

void HeadlessTrayHost::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

std::optional<TrayIconConfig> HeadlessTrayHost::icon(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto found = icons_.find(id);
  if (found == icons_.end()) return std::nullopt;
  return found->second;
}

// The event is passed on as given, without looking up its icon. The handler is copied out first so
// that it may call the tray's own methods, which lock the same mutex.
void HeadlessTrayHost::click(const TrayIconEvent& event) {
  IconEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = icon_handler_;
  }
  if (!handler) return;
  if (loop_ && !loop_->is_loop_thread()) {
    loop_->post([handler, event] { handler(event); });
  } else {
    handler(event);
  }
}

void HeadlessTrayHost::select_menu_item(std::string_view item_id) {
  MenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = menu_handler_;
  }
  if (!handler) return;
  if (loop_ && !loop_->is_loop_thread()) {
    // A posted call needs its own string, because the caller's view may be gone by the time the
    // loop runs it. The direct call below can pass the view on.
    loop_->post([handler, id = std::string(item_id)] { handler(id); });
  } else {
    handler(item_id);
  }
}

// ---------------------------------------------------------------- notifier

void HeadlessNotifier::show_message(std::string_view title, std::string_view text,
                                    MessageLevel level) {
  if (echo_) {
    std::string line = "tarsk: [message] " + std::string(title) + ": " + std::string(text) + "\n";
    // The line is built first and written in one call, so that lines from several threads do not
    // mix. This happens before the lock, which guards only the list.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  std::lock_guard lock(mutex_);
  messages_.push_back(Message{std::string(title), std::string(text), level, false});
}

void HeadlessNotifier::show_message_until(std::string_view title, std::string_view text,
                                          MessageLevel level, std::stop_token /*stop*/) {
  // Nothing is displayed that would have to be taken down, so this returns at once and leaves the
  // stop token unused.
  show_message(title, text, level);
}

HostResult<void> HeadlessNotifier::notify(std::string_view title, std::string_view body) {
  if (echo_) {
    std::string line =
        "tarsk: [notification] " + std::string(title) + ": " + std::string(body) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  std::lock_guard lock(mutex_);
  // The last field tells the two kinds apart in the shared list: true for a notification, false
  // for a message. Notifications are stored with level Info.
  messages_.push_back(Message{std::string(title), std::string(body), MessageLevel::Info, true});
  return {};
}

std::vector<HeadlessNotifier::Message> HeadlessNotifier::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

}  // namespace tarsk::platform
