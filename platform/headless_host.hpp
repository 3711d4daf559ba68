#pragma once

// Implementations of the host interfaces without a display. Windows are
// records of their state (visible, minimized, size, position, …) on one
// configurable monitor; the tray keeps its icons; the notifier writes each
// message to standard error and keeps it. Tests drive events through
// `fire_event` and `click`; the program uses these when no desktop is there.
//
// Events are delivered on the main loop when one is given (posted, so the
// call returns at once), else on the calling thread.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.hpp"

namespace tarsk::platform {

class MainLoop;
class HeadlessWindow;

// What a headless window holds beyond its queries, for tests: the entry it
// was built from (attributes a headless window only records, such as
// transparency, shadow and accept-first-mouse, are there) and its settable
// flags.
struct HeadlessWindowRecord {
  WindowConfig config;
  bool resizable = true;
  bool focusable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool decorations = true;
  std::optional<std::pair<double, double>> min_size;
  // Every set_always_on_top call, in order.
  std::vector<bool> always_on_top_calls;
};

class HeadlessWindowHost final : public WindowHost {
 public:
  // `configs`: the configuration's window entries; the ones marked `create`
  // are built by `create_startup_windows`.
  explicit HeadlessWindowHost(std::vector<WindowConfig> configs = {main_window_config()},
                              MainLoop* loop = nullptr);
  // The host owns its windows: destroying it destroys every window it still
  // has (handles kept elsewhere then answer that the window no longer
  // exists) and drops the event handler.
  ~HeadlessWindowHost() override;

  // The program's main window entry: "main", created at start, invisible.
  static WindowConfig main_window_config();

  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  std::optional<WindowConfig> window_config(std::string_view label) const override;
  HostResult<std::shared_ptr<Window>> build_window(const WindowConfig& config) override;
  void set_event_handler(EventHandler handler) override;

  // Builds every configured window marked `create`.
  HostResult<void> create_startup_windows();

  HostResult<std::vector<MonitorInfo>> available_monitors() override;
  HostResult<std::optional<MonitorInfo>> primary_monitor() override;
  HostResult<ScreenPoint> cursor_position() override;

  // One monitor, the primary one; none leaves no monitor (`current_monitor`
  // answers no value). Default: 1920×1080 at scale 1.
  void set_monitor(std::optional<MonitorInfo> monitor);
  // The primary monitor, else the first; none when there is no monitor.
  std::optional<MonitorInfo> monitor() const;
  // Several monitors. A window is on the first monitor that holds its
  // position (else the primary, else the first) and takes its scale.
  void set_monitors(MonitorLayout layout);
  // Where the pointer is (default: 0, 0).
  void set_cursor_position(ScreenPoint point);
  // Monitors and pointer from a real desktop instead: each query asks it,
  // and windows are placed on what it answered last.
  void set_screen(std::shared_ptr<DesktopScreen> screen);
  // The theme every window reports: "light" (the default) or "dark".
  void set_theme(std::string theme);

  // Makes every later window query and setter fail with `error` (empty: none).
  void set_failure_for_testing(std::string error);

  // Delivers an event of the window to the handler, then carries out an
  // unprevented close request. Resized and Moved update the window first;
  // Focused updates its focus.
  void fire_event(std::string_view label, WindowEvent event);

  // Windows built or destroyed so far; for tests.
  std::size_t built_count() const;
  // The record of the window with this label; none when there is none.
  std::optional<HeadlessWindowRecord> window_record(std::string_view label) const;

 private:
  friend class HeadlessWindow;
  void deliver(const std::shared_ptr<HeadlessWindow>& window, WindowEvent event);
  void remove(std::string_view label);

  struct Shared;
  std::shared_ptr<Shared> shared_;
  MainLoop* loop_;
};

class HeadlessTrayHost final : public TrayHost {
 public:
  explicit HeadlessTrayHost(MainLoop* loop = nullptr);

  HostResult<void> create_icon(const TrayIconConfig& config) override;
  HostResult<void> remove_icon(std::string_view id) override;
  bool has_icon(std::string_view id) const override;
  HostResult<void> set_tooltip(std::string_view id, std::string_view tooltip) override;
  HostResult<void> set_picture(std::string_view id, const RgbaImage& picture) override;
  HostResult<void> set_menu(std::string_view id, std::vector<TrayMenuItem> menu) override;
  void set_icon_event_handler(IconEventHandler handler) override;
  void set_menu_handler(MenuHandler handler) override;

  // Whether the desktop offers a tray (default yes); without one
  // `create_icon` fails with "system tray is unavailable".
  void set_available(bool available);
  std::optional<TrayIconConfig> icon(std::string_view id) const;

  // Delivers an icon event / a menu click to the handlers.
  void click(const TrayIconEvent& event);
  void select_menu_item(std::string_view item_id);

 private:
  MainLoop* loop_;
  mutable std::mutex mutex_;
  bool available_ = true;
  std::map<std::string, TrayIconConfig, std::less<>> icons_;
  IconEventHandler icon_handler_;
  MenuHandler menu_handler_;
};

class HeadlessNotifier final : public Notifier {
 public:
  struct Message {
    std::string title;
    std::string text;
    MessageLevel level = MessageLevel::Info;
    bool notification = false;  // a desktop notification, not a message box
  };

  // `echo`: also write each message to standard error as
  // "tarsk: [message] {title}: {text}" ("[notification]" for notifications).
  explicit HeadlessNotifier(bool echo = true) : echo_(echo) {}

  void show_message(std::string_view title, std::string_view text, MessageLevel level) override;
  // As `show_message`: nothing waits for a dismissal here.
  void show_message_until(std::string_view title, std::string_view text, MessageLevel level,
                          std::stop_token stop) override;
  HostResult<void> notify(std::string_view title, std::string_view body) override;

  std::vector<Message> messages() const;

 private:
  bool echo_;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

}  // namespace tarsk::platform
