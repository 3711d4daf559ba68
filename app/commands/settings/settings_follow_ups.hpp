#pragma once

// What a settings save sets in motion beyond the settings table: retiring
// the idle external-agent processes after a proxy change, bringing the tray
// icon in line (and the main window back when the icon goes), and
// reconfiguring the selection toolbar. Each is a small interface owned by its
// subsystem; the save reaches them through the `SettingsFollowUps` record
// that the composition root (app/startup) registers with the shell, and a
// member left null falls back to the implementation here, which does what the
// shell's hosts allow:
//   - external agents: no configured agents and nothing to retire; the lock
//     and the counter are still the agents file lock and the agent
//     configuration generation (acp-client/config/agents_file.hpp), which
//     the program's own control (app/commands/acp) shares;
//   - tray: no tray runtime (the program registers the tray icon runtime of
//     app/tray): an enabled tray fails with "system tray is unavailable",
//     there is no icon and no menu to rebuild;
//   - selection toolbar: no toolbar runtime can be reconfigured, so the
//     step only logs that the toolbar is absent;
//   - main window: without a window control there is no window to bring
//     back; the step only logs that.
//
// Locks: `TrayControl::lock_state` is the tray icon state lock, held by a
// save from its first read of the stored settings to its answer;
// `ExternalAgentControl::lock_config` is the agent configuration lock, taken
// only inside the tray lock. Both are process-wide.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatch/app_handle.hpp"

namespace tarsk::core {
struct AppSettings;
}  // namespace tarsk::core

namespace tarsk::app {

// The external coding agents' side of a proxy change.
class ExternalAgentControl {
 public:
  virtual ~ExternalAgentControl() = default;
  // The agent configuration lock.
  virtual std::unique_lock<std::mutex> lock_config() = 0;
  // The ids of the configured agents in file order, or the display text of
  // the configuration file's error.
  virtual std::expected<std::vector<std::string>, std::string> list_configured_agent_ids() = 0;
  // Increases the agent launch-configuration revision by one (also for an
  // empty list), then retires the idle processes of the listed agents and
  // closes their sessions' pending interactions. Cannot fail.
  virtual void retire_idle_agents(const std::vector<std::string>& agent_ids) = 0;
};

// The tray icon.
class TrayControl {
 public:
  virtual ~TrayControl() = default;
  // The tray icon state lock.
  virtual std::unique_lock<std::mutex> lock_state() = 0;
  // Brings the tray icon in line with the settings (`tray_enabled`, style,
  // image); an error text when that fails.
  virtual std::expected<void, std::string> apply_tray_icon(const core::AppSettings& settings) = 0;
  // Whether the program's tray icon exists.
  virtual bool query_system_tray() = 0;
  // Starts a rebuild of the tray menu and returns at once.
  virtual void sync_tray_menu_in_background() = 0;
};

// The selection toolbar.
class SelectionToolbarControl {
 public:
  virtual ~SelectionToolbarControl() = default;
  // Brings the running toolbar in line with `selection_toolbar`. Cannot fail.
  virtual void apply_selection_toolbar_settings(const core::AppSettings& settings) = 0;
};

// The main window, as the tray fallback needs it.
class MainWindowControl {
 public:
  virtual ~MainWindowControl() = default;
  // Brings the main window to the front, rebuilding it when it was released;
  // returns at once (the work runs on the main loop). Cannot fail.
  virtual void restore_main_window() = 0;
};

// The record registered (ManagedState) to take over steps; null members keep
// the fallback. The program registers one at start-up with the window
// control filled in.
struct SettingsFollowUps {
  std::shared_ptr<ExternalAgentControl> agents;
  std::shared_ptr<TrayControl> tray;
  std::shared_ptr<SelectionToolbarControl> toolbar;
  std::shared_ptr<MainWindowControl> window;
};

// The registered record with every null member filled by its fallback.
SettingsFollowUps resolve_settings_follow_ups(const AppHandle& app);

// The fallback for external agents: the agents file lock and generation,
// no configured agents.
class NoAgentRuntimeControl final : public ExternalAgentControl {
 public:
  std::unique_lock<std::mutex> lock_config() override;
  std::expected<std::vector<std::string>, std::string> list_configured_agent_ids() override;
  void retire_idle_agents(const std::vector<std::string>& agent_ids) override;
  // The process-wide revision counter.
  static std::uint64_t config_revision();
};

// The fallback for the tray: no tray runtime at all.
class AbsentTrayControl final : public TrayControl {
 public:
  std::unique_lock<std::mutex> lock_state() override;
  std::expected<void, std::string> apply_tray_icon(const core::AppSettings& settings) override;
  bool query_system_tray() override;
  void sync_tray_menu_in_background() override;
};

// The fallback for the selection toolbar: reports that it is absent.
class AbsentSelectionToolbarControl final : public SelectionToolbarControl {
 public:
  void apply_selection_toolbar_settings(const core::AppSettings& settings) override;
};

// The fallback for the main window: reports that there is none to restore.
class AbsentMainWindowControl final : public MainWindowControl {
 public:
  void restore_main_window() override;
};

}  // namespace tarsk::app
