#pragma once

// The desktop surfaces the shell drives: windows, the tray icon and native
// messages. Linux has no desktop web-view shell here, so these are small
// interfaces; `platform/headless_host.hpp` implements them without a display
// and lets tests drive the events.
//
// Calls may be made from any thread; implementations are thread-safe. Every
// operation that can fail answers an error text (`HostResult`), which callers
// log or drop as their rules say. Events (window events, tray icon events)
// are delivered on the main loop thread when the host was given a loop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsk::platform {

template <typename T>
using HostResult = std::expected<T, std::string>;

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// A rectangle of the desktop in physical pixels.
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
};

// A monitor: its size and position in physical pixels and its scale factor
// (its DPI divided by 96), and its work area: the bounds without the panels
// and docks of the desktop (none: the whole bounds).
struct MonitorInfo {
  std::string name;
  PhysicalSize size;
  PhysicalPosition position;
  double scale_factor = 1.0;
  std::optional<PhysicalRect> work_area;

  PhysicalRect bounds() const { return {position, size}; }
  PhysicalRect work_area_or_bounds() const { return work_area ? *work_area : bounds(); }
};

// A point of the desktop in physical pixels.
struct ScreenPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// A picture as RGBA pixels: four bytes a pixel (red, green, blue, alpha),
// rows from the top, no padding.
struct RgbaImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RgbaImage&) const = default;
};

// ---------------------------------------------------------------- windows

// The pair of pictures a window shows as its icon: the large one (title bar
// switchers, the task bar) and the small one (the title bar).
struct WindowIcons {
  RgbaImage large;
  RgbaImage small;
  bool operator==(const WindowIcons&) const = default;
};

enum class WindowEventKind {
  Resized,
  Moved,
  CloseRequested,
  Focused,
  Destroyed,
  ScaleFactorChanged,
  ThemeChanged,
  DragDrop,
};

// One event of one window. A close request is carried out by the host after
// the handler returns unless the handler called `prevent_close()`.
class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}

  static WindowEvent resized(PhysicalSize size) {
    WindowEvent event(WindowEventKind::Resized);
    event.size = size;
    return event;
  }
  static WindowEvent moved(PhysicalPosition position) {
    WindowEvent event(WindowEventKind::Moved);
    event.position = position;
    return event;
  }
  static WindowEvent focus(bool focused) {
    WindowEvent event(WindowEventKind::Focused);
    event.focused = focused;
    return event;
  }
  static WindowEvent close_requested() { return WindowEvent(WindowEventKind::CloseRequested); }

  WindowEventKind kind() const { return kind_; }

  bool focused = false;       // Focused: gained (true) or lost (false)
  PhysicalSize size;          // Resized: the new inner size
  PhysicalPosition position;  // Moved: the new outer position
  double scale_factor = 1.0;  // ScaleFactorChanged

  // CloseRequested only: keep the window open.
  void prevent_close() const { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  mutable bool close_prevented_ = false;
};

// One window, as a handle. A handle outlives its window: after the window
// is destroyed every call answers an error.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual HostResult<void> show() = 0;
  virtual HostResult<void> hide() = 0;
  virtual HostResult<void> minimize() = 0;
  virtual HostResult<void> unminimize() = 0;
  virtual HostResult<void> maximize() = 0;
  virtual HostResult<void> unmaximize() = 0;
  virtual HostResult<void> set_fullscreen(bool fullscreen) = 0;
  virtual HostResult<void> set_focus() = 0;
  virtual HostResult<void> set_skip_taskbar(bool skip) = 0;
  virtual HostResult<void> set_decorations(bool decorations) = 0;
  virtual HostResult<void> set_minimizable(bool minimizable) = 0;
  virtual HostResult<void> set_maximizable(bool maximizable) = 0;
  virtual HostResult<void> set_always_on_top(bool on_top) = 0;
  // The window's own icon pair; none puts the program's default icon back.
  virtual HostResult<void> set_app_icon(std::optional<WindowIcons> icons) = 0;
  // Inner size and outer position in logical pixels (physical / scale).
  virtual HostResult<void> set_size(double width, double height) = 0;
  virtual HostResult<void> set_position(double x, double y) = 0;
  // The same in physical pixels, as the desktop counts them.
  virtual HostResult<void> set_physical_size(PhysicalSize size) = 0;
  virtual HostResult<void> set_physical_position(PhysicalPosition position) = 0;
  // The smallest inner size the user may give the window, in logical
  // pixels; none lifts the limit.
  virtual HostResult<void> set_min_size(std::optional<std::pair<double, double>> size) = 0;
  virtual HostResult<void> set_resizable(bool resizable) = 0;
  // Whether the window may take the keyboard focus.
  virtual HostResult<void> set_focusable(bool focusable) = 0;
  virtual HostResult<void> center() = 0;
  // Asks the window to close: the host raises a CloseRequested event and
  // closes the window unless the handler prevents it.
  virtual HostResult<void> close() = 0;
  // Destroys the window at once, without a close request.
  virtual HostResult<void> destroy() = 0;

  virtual HostResult<bool> is_visible() const = 0;
  virtual HostResult<bool> is_minimized() const = 0;
  virtual HostResult<bool> is_maximized() const = 0;
  virtual HostResult<bool> is_fullscreen() const = 0;
  virtual HostResult<bool> is_focused() const = 0;
  virtual HostResult<bool> is_skip_taskbar() const = 0;
  virtual HostResult<bool> is_always_on_top() const = 0;
  virtual HostResult<bool> is_decorated() const = 0;
  // The icon pair given by set_app_icon, none for the default icon.
  virtual HostResult<std::optional<WindowIcons>> app_icon() const = 0;
  // Physical pixels.
  virtual HostResult<PhysicalSize> inner_size() const = 0;
  virtual HostResult<PhysicalSize> outer_size() const = 0;
  virtual HostResult<PhysicalPosition> outer_position() const = 0;
  // The theme the window's page is drawn in: "light" or "dark".
  virtual HostResult<std::string> theme() const = 0;
  virtual HostResult<double> scale_factor() const = 0;
  // The monitor the window is on; no value when the host cannot tell.
  virtual HostResult<std::optional<MonitorInfo>> current_monitor() const = 0;
};

// A window's configuration entry, with the keys the shell creates it from.
// Keys a window leaves unset (position, maximum size, theme, user agent, …)
// have no member.
struct WindowConfig {
  std::string label;
  std::string title = "Tarsk";
  std::string url = "index.html";
  double width = 1200;  // logical pixels
  double height = 800;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool create = true;    // created at start-up
  bool visible = false;  // visible when created
  bool center = false;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  std::string title_bar_style = "visible";  // "visible", "transparent" or "overlay"
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::string scroll_bar_style = "default";
  // The window's and its page's background colour (red, green, blue,
  // alpha); none: the desktop's default.
  std::optional<std::array<std::uint8_t, 4>> background_color;
};

// The monitors of a desktop and the one it calls primary.
struct MonitorLayout {
  std::vector<MonitorInfo> monitors;
  std::optional<std::size_t> primary;  // an index into `monitors`
};

// What a real desktop tells about its screen (X11 when a display opens);
// a host without one answers from its own configuration.
class DesktopScreen {
 public:
  virtual ~DesktopScreen() = default;
  virtual HostResult<MonitorLayout> monitors() = 0;
  virtual HostResult<ScreenPoint> pointer() = 0;
};

class WindowHost {
 public:
  using EventHandler = std::function<void(Window& window, const WindowEvent& event)>;

  virtual ~WindowHost() = default;

  // The window with this label (compared exactly), or null.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;

  // The configuration entry with this label, if the configuration has one.
  virtual std::optional<WindowConfig> window_config(std::string_view label) const = 0;

  // Builds a window from a configuration entry. Fails when a window with
  // that label exists. May be called from any thread; the window is created
  // on the main loop thread when the host has a loop (so do not call it from
  // inside a main-loop task and wait).
  virtual HostResult<std::shared_ptr<Window>> build_window(const WindowConfig& config) = 0;

  // The handler that receives every event of every window. Set once before
  // the loop runs.
  virtual void set_event_handler(EventHandler handler) = 0;

  // The desktop's monitors in its own order, the primary one (none when the
  // desktop names none) and the pointer's position.
  virtual HostResult<std::vector<MonitorInfo>> available_monitors() = 0;
  virtual HostResult<std::optional<MonitorInfo>> primary_monitor() = 0;
  virtual HostResult<ScreenPoint> cursor_position() = 0;
};

// ---------------------------------------------------------------- tray

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;                // Click and DoubleClick
  MouseButtonState button_state = MouseButtonState::Up;  // Click
  std::string icon_id;
  PhysicalPosition position;
};

enum class TrayMenuItemKind { Item, Check, Separator };

// One entry of the tray icon's menu.
struct TrayMenuItem {
  TrayMenuItemKind kind = TrayMenuItemKind::Item;
  std::string id;  // what the menu handler receives; unused for a separator
  std::string text;
  bool enabled = true;
  bool checked = false;           // Check items
  std::optional<RgbaImage> icon;  // shown beside the text
  bool operator==(const TrayMenuItem&) const = default;

  static TrayMenuItem separator() {
    TrayMenuItem item;
    item.kind = TrayMenuItemKind::Separator;
    return item;
  }
};

struct TrayIconConfig {
  std::string id;
  std::string tooltip;
  RgbaImage picture;
  // A picture the desktop may recolour to its theme (a template icon).
  bool is_template = false;
  std::vector<TrayMenuItem> menu;
  // Whether a left click opens the menu (else it is a click event).
  bool menu_on_left_click = false;
};

class TrayHost {
 public:
  using IconEventHandler = std::function<void(const TrayIconEvent& event)>;
  using MenuHandler = std::function<void(std::string_view item_id)>;

  virtual ~TrayHost() = default;

  // Creates the icon. Fails when the desktop has no tray, or an icon with
  // that id exists.
  virtual HostResult<void> create_icon(const TrayIconConfig& config) = 0;
  virtual HostResult<void> remove_icon(std::string_view id) = 0;
  virtual bool has_icon(std::string_view id) const = 0;
  virtual HostResult<void> set_tooltip(std::string_view id, std::string_view tooltip) = 0;
  virtual HostResult<void> set_picture(std::string_view id, const RgbaImage& picture) = 0;
  // Replaces the whole menu.
  virtual HostResult<void> set_menu(std::string_view id, std::vector<TrayMenuItem> menu) = 0;

  // Handlers for the events of every icon; set once before the loop runs.
  virtual void set_icon_event_handler(IconEventHandler handler) = 0;
  virtual void set_menu_handler(MenuHandler handler) = 0;
};

// ---------------------------------------------------------------- messages

enum class MessageLevel { Info, Warning, Error };

class Notifier {
 public:
  virtual ~Notifier() = default;

  // A native message box; a desktop implementation returns when the user
  // dismisses it.
  virtual void show_message(std::string_view title, std::string_view text, MessageLevel level) = 0;
  // The same box, which the program takes down itself when `stop` is
  // requested before the user dismissed it; returns either way. For a
  // message shown on a thread that must be joined at exit.
  virtual void show_message_until(std::string_view title, std::string_view text, MessageLevel level,
                                  std::stop_token stop) = 0;
  // A desktop notification (no answer expected).
  virtual HostResult<void> notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace tarsk::platform
