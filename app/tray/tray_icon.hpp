#pragma once

// The tray icon on the screen: created when the settings want it and it is
// missing, its picture changed when it exists, removed when the tray is
// switched off; the same PNG handed to the windows' icon when they follow
// the tray; and the last good picture put back when applying fails.
//
// Everything applied and every failure is recorded in the `TrayIconRuntime`
// state record, whose mutex serialises every application (the start-up
// step, each settings save, the tray icon commands). Lock order: that mutex
// first, then the stored-file lock (core/stored_file_lock.hpp); both are held
// across a whole application. Tray operations run on the main loop; from
// another thread they are posted and waited for at most 5 seconds
// (main_thread_task.hpp). Log lines use the target `tarsk_lib::tray`.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/settings/settings_follow_ups.hpp"
#include "app/dispatch/app_handle.hpp"
#include "app/tray/tray_image.hpp"

namespace tarsk::core {
struct AppSettings;
}  // namespace tarsk::core

namespace tarsk::app {

// The program's one tray icon.
inline constexpr std::string_view kTrayIconId = "tarsk-tray";
inline constexpr std::string_view kTrayTooltip = "Tarsk";

struct TrayIconRuntime {
  std::mutex mutex;
  // The image last applied with success (tray and windows' icon).
  std::optional<TrayImage> applied;
  // The error of the last application; none after a success.
  std::optional<std::string> last_error;
  // One more for every application, success or failure.
  std::uint64_t revision = 0;
  // The app scope of the applied image.
  bool app_icon_follows = false;
};

// The registered runtime (registered on first use).
std::shared_ptr<TrayIconRuntime> tray_icon_runtime(const AppHandle& app);

// Whether the tray icon exists, asked on the main loop. When the answer
// cannot be had (the loop stopped, 5 seconds passed, the task was dropped)
// the warning "Failed to query system tray on the main thread: {}" is
// logged and the answer is true.
bool query_system_tray(const AppHandle& app);
// Stores query_system_tray's answer in `AppState::tray_present`.
void refresh_tray_presence(const AppHandle& app);

// Nothing with the tray switched off; else sets the picture of the existing
// icon or creates the icon (picture, template flag, the menu in the
// settings' language, the tooltip) and starts a menu sync. Errors: "system
// tray does not exist", the host's text, or the main-thread task's.
std::expected<void, std::string> sync_tray_image(const AppHandle& app,
                                                 const core::AppSettings& settings,
                                                 const TrayImage& image);
// sync_tray_image, then the windows' icon (the image's PNG when `follows`).
std::expected<void, std::string> apply_tray_image(const AppHandle& app,
                                                  const core::AppSettings& settings,
                                                  const TrayImage& image, bool follows);
// Puts `image` back (or removes the icon without one) and the windows' icon
// with it; both are tried. "{tray}; {app icon}" when both fail.
std::expected<void, std::string> restore_tray_image(const AppHandle& app,
                                                    const core::AppSettings& settings,
                                                    const std::optional<TrayImage>& image,
                                                    bool follows);
// Removes the icon; failures are logged ("Failed to destroy system tray: {}").
void destroy_tray(const AppHandle& app);

// Brings the tray and the windows' icon in line with the settings rows and
// the stored picture; the caller holds `runtime.mutex`. A failure after
// something was applied rolls back to the runtime's image ("{error}; native
// rollback failed: {text}" when that fails too). Every run records its
// error (none on success), adds one to the revision and refreshes
// `tray_present`.
std::expected<void, std::string> apply_tray_icon(const AppHandle& app,
                                                 const core::AppSettings& settings,
                                                 TrayIconRuntime& runtime);
// apply_tray_icon under the runtime's mutex (the start-up step).
std::expected<void, std::string> setup_tray_icon(const AppHandle& app,
                                                 const core::AppSettings& settings);
// After a failed change of the tray icon commands: the runtime's image put
// back, the error recorded (with "; native rollback failed: {}" appended when
// that fails), the revision raised, "Tray icon change could not be applied"
// logged, `tray_present` refreshed. Returns the recorded text.
std::string restore_tray_icon_after_failure(const AppHandle& app, const core::AppSettings& settings,
                                            TrayIconRuntime& runtime, std::string error);

// The settings save's tray step over this runtime.
class TrayIconControl final : public TrayControl {
 public:
  explicit TrayIconControl(AppHandle app) : app_(app) {}
  std::unique_lock<std::mutex> lock_state() override;
  std::expected<void, std::string> apply_tray_icon(const core::AppSettings& settings) override;
  bool query_system_tray() override;
  void sync_tray_menu_in_background() override;

 private:
  AppHandle app_;
};

}  // namespace tarsk::app
