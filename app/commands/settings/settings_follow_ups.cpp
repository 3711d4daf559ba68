#include "app/commands/settings/settings_follow_ups.hpp"

#include <atomic>
#include <functional>
#include <string_view>
#include <utility>

#include "acp-client/config/agents_file.hpp"
#include "app/startup_diagnostics/log_fields.hpp"
#include "app/state/managed_state.hpp"
#include "base/log.hpp"
#include "core/types/settings/app_settings.hpp"
#include "platform/host.hpp"
#include "platform/main_loop.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kSettingsTarget = "tarsk_lib::commands::settings";
constexpr std::string_view kTrayTarget = "tarsk_lib::tray";
// The program's one tray icon, as the start-up tray step creates it.
constexpr std::string_view kTrayIconId = "main";

std::mutex& tray_icon_state_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Runs `work` on the main loop and waits for it (directly without a loop).
// False when the loop stopped before running it.
bool on_main_loop(const AppHandle& app, const std::function<void()>& work) {
  if (!app.loop) {
    work();
    return true;
  }
  return app.loop->run_and_wait(work);
}

}  // namespace

SettingsFollowUps resolve_settings_follow_ups(const AppHandle& app) {
  SettingsFollowUps out;
  if (app.states) {
    if (auto registered = app.states->get<SettingsFollowUps>()) out = *registered;
  }
  if (!out.window) out.window = std::make_shared<AbsentMainWindowControl>();
  if (!out.agents) out.agents = std::make_shared<NoAgentRuntimeControl>();
  if (!out.tray) out.tray = std::make_shared<HostTrayControl>(app, out.window);
  if (!out.toolbar) out.toolbar = std::make_shared<AbsentSelectionToolbarControl>();
  return out;
}

// ---------------------------------------------------------------- agents

std::unique_lock<std::mutex> NoAgentRuntimeControl::lock_config() {
  return std::unique_lock(acp::agents_file_lock());
}

std::expected<std::vector<std::string>, std::string>
NoAgentRuntimeControl::list_configured_agent_ids() {
  return std::vector<std::string>{};
}

void NoAgentRuntimeControl::retire_idle_agents(const std::vector<std::string>& agent_ids) {
  acp::agent_config_generation().fetch_add(1);
  // No agent process runs without the agent runtime.
  (void)agent_ids;
}

std::uint64_t NoAgentRuntimeControl::config_revision() { return acp::agent_config_generation().load(); }

// ---------------------------------------------------------------- tray

std::unique_lock<std::mutex> HostTrayControl::lock_state() {
  return std::unique_lock(tray_icon_state_mutex());
}

std::expected<void, std::string> HostTrayControl::apply_tray_icon(
    const core::AppSettings& settings) {
  if (app_.tray == nullptr) {
    if (!settings.tray_enabled) return {};
    return std::unexpected(std::string("system tray is unavailable"));
  }
  platform::HostResult<void> applied;
  bool removed = false;
  const bool ran = on_main_loop(app_, [&] {
    platform::TrayHost& tray = *app_.tray;
    if (settings.tray_enabled) {
      if (tray.has_icon(kTrayIconId)) return;
      platform::TrayIconConfig config;
      config.id = std::string(kTrayIconId);
      config.tooltip = "Tarsk";
      applied = tray.create_icon(config);
      return;
    }
    if (!tray.has_icon(kTrayIconId)) return;
    applied = tray.remove_icon(kTrayIconId);
    removed = applied.has_value();
  });
  if (!ran) return std::unexpected(std::string("Main-thread tray task did not complete"));
  if (!applied) return std::unexpected(applied.error());
  // Without a tray icon the main window is the only way back in.
  if (removed) window_->restore_main_window();
  return {};
}

bool HostTrayControl::query_system_tray() {
  if (app_.tray == nullptr) return false;
  bool present = false;
  if (!on_main_loop(app_, [&] { present = app_.tray->has_icon(kTrayIconId); })) {
    base::log::warn(kTrayTarget, "Failed to query system tray on the main thread: {}",
                    "Main-thread tray task did not complete");
    return true;
  }
  return present;
}

void HostTrayControl::sync_tray_menu_in_background() {
  // The shell's tray icon carries no menu of recent conversations yet.
  base::log::debug(kTrayTarget, "Tray menu has no entries to sync");
}

// ---------------------------------------------------------------- toolbar

void AbsentSelectionToolbarControl::apply_selection_toolbar_settings(
    const core::AppSettings& settings) {
  base::log::debug(kSettingsTarget, "{}",
                   log_line("Selection toolbar is not available; settings stored only",
                            {{"enabled", settings.selection_toolbar.enabled}}));
}

// ---------------------------------------------------------------- window

void AbsentMainWindowControl::restore_main_window() {
  base::log::debug(kSettingsTarget, "No main window control registered; nothing to restore");
}

}  // namespace tarsk::app
