#pragma once

// The windows' own icon following the custom tray picture. The app-icon
// windows are "main" and every "conversation-popout:…" window; the others
// (the selection toolbar, the capture overlay) keep the default icon.
//
// `apply_app_icon` records the PNG the windows follow (or none) and puts the
// icon pair made from it (512 and 32 pixels, fitted with the tray's rules)
// on every app-icon window, or the default icon back; the pair stays
// prepared for windows created later, which get it from
// `sync_app_icon_on_window`. It is called with the tray icon runtime's mutex
// held, so two applications never overlap. Warnings go to the target
// `tarsk_lib::app_icon`.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "platform/host.hpp"

namespace tarsk::app {

inline constexpr std::uint32_t kLargeAppIconSide = 512;
inline constexpr std::uint32_t kSmallAppIconSide = 32;

// The state record: the picture the windows follow and the prepared pair,
// each behind its own mutex (held only to copy or replace its value).
struct AppIconRecords {
  std::mutex source_mutex;
  std::optional<std::string> png;  // the followed PNG
  bool follows = false;            // true exactly when png is present

  std::mutex store_mutex;
  std::optional<platform::WindowIcons> prepared;
};

struct AppIconSource {
  std::optional<std::string> png;
  bool follows = false;
};

// Records `png` and applies it to the app-icon windows (none: the default
// icon). Errors: the picture's decode or fit text (the prepared pair is then
// left as it was), or the first window's failure.
std::expected<void, std::string> apply_app_icon(const AppHandle& app,
                                                std::optional<std::string> png);

AppIconSource read_app_icon_source(const AppHandle& app);

// The windows that carry the application icon.
std::vector<std::shared_ptr<platform::Window>> app_icon_windows(const AppHandle& app);

// Gives a newly created app-icon window the followed picture (or the
// default icon); a failure is logged as "Failed to sync runtime app icon on
// a window". Other windows are left alone.
void sync_app_icon_on_window(const AppHandle& app, platform::Window& window);

}  // namespace tarsk::app
