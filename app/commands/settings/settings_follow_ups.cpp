/*
 * Builds the set of controls that a settings save calls, taking each from a registered record or,
 * where that is null, from a fallback defined below. The fallbacks keep the locks and the
 * configuration counter working although they have no agent, tray, toolbar or window to act on.
 * Fallback objects hold no data and are made anew on each resolve, so whatever they must share
 * lives in process-wide objects.
 */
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

}  // namespace

SettingsFollowUps resolve_settings_follow_ups(const AppHandle& app) {
  SettingsFollowUps out;
  if (app.states) {
    // The record is copied, so filling null members below leaves the registered one as it was. A
    // record with only `window` set keeps that control and gets three fallbacks.
    if (auto registered = app.states->get<SettingsFollowUps>()) out = *registered;
  }
  if (!out.window) out.window = std::make_shared<AbsentMainWindowControl>();
  if (!out.agents) out.agents = std::make_shared<NoAgentRuntimeControl>();
  if (!out.tray) out.tray = std::make_shared<AbsentTrayControl>();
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
  // This is the counter that config_revision reads: at 4 it goes to 5, whatever the list holds.
  acp::agent_config_generation().fetch_add(1);
  // No agent process runs without the agent runtime.
  (void)agent_ids;
}

std::uint64_t NoAgentRuntimeControl::config_revision() {
  return acp::agent_config_generation().load();
}

// ---------------------------------------------------------------- tray

std::unique_lock<std::mutex> AbsentTrayControl::lock_state() {
  // Static because each resolve can make a new object: a mutex held as a member would not keep two
  // saves apart.
  static std::mutex mutex;
  return std::unique_lock(mutex);
}

std::expected<void, std::string> AbsentTrayControl::apply_tray_icon(
    const core::AppSettings& settings) {
  // With no icon in existence, a disabled tray is already in line with the settings, so only a
  // wish for an icon is an error.
  if (!settings.tray_enabled) return {};
  return std::unexpected(std::string("system tray is unavailable"));
}

bool AbsentTrayControl::query_system_tray() { return false; }

void AbsentTrayControl::sync_tray_menu_in_background() {
  base::log::debug(kTrayTarget, "No tray runtime registered; no tray menu to sync");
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
