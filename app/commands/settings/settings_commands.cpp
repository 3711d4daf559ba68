/*
 * Answers the whole settings record and saves it. Reading expands the path settings and keeps the
 * last text written, so repeated reads of an unchanged record skip the writing. Saving goes in
 * fixed stages: check the submitted record, take the locks, compare with what is stored, store,
 * and then bring agents, tray, flags and toolbar in line from that same record. An error can end a
 * save only up to the store; a tray failure after it becomes a warning in the answer.
 */
#include "app/commands/settings/settings_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/settings/multi_model_layout_commands.hpp"
#include "app/commands/settings/settings_follow_ups.hpp"
#include "app/startup_diagnostics/log_fields.hpp"
#include "app/state/app_state.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "core/path_vars.hpp"
#include "core/repo/provider/provider_rules.hpp"
#include "core/repo/settings_store.hpp"
#include "core/types/settings/app_settings.hpp"
#include "core/types/settings/selection_toolbar_validation.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kSettingsCommandsTarget = "tarsk_lib::commands::settings";
constexpr std::uint32_t kSequentialIntervalMaxSeconds = 300;

// The settings that hold paths, in the order they are rewritten.
constexpr std::array<std::optional<std::string> core::AppSettings::*, 4> kPathSettings = {
    &core::AppSettings::backup_dir,
    &core::AppSettings::gateway_ssl_cert_path,
    &core::AppSettings::gateway_ssl_key_path,
    &core::AppSettings::agent_workspace_root,
};

using PathValues = std::array<std::optional<std::string>, kPathSettings.size()>;

// The last answer written, with the record and the expanded paths it was
// written from: a load that gives the same record (the database unchanged,
// see core::load_shared_settings) with paths that expand as before gets the
// same text.
struct LastSettingsAnswer {
  // Guards the three fields below, which must be replaced together, or a text could be answered
  // for another record.
  std::mutex mutex;
  // Compared by pointer, not by content. Holding the record also keeps its address from being
  // reused by a later one, which would make the comparison match wrongly.
  std::shared_ptr<const core::AppSettings> record;
  PathValues paths;
  std::string text;
};

// Built on the first call and shared by all calls in the process.
LastSettingsAnswer& last_settings_answer() {
  static LastSettingsAnswer last;
  return last;
}

CommandResult get_settings(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  std::shared_ptr<const core::AppSettings> record = TRY(core::load_shared_settings(state->db));
  // Only the answer carries the absolute paths; the rows keep placeholders.
  PathValues paths;
  // Done on every call, even when the text can be reused, because a placeholder may expand
  // differently while the record stays the same. An unset path stays unset.
  for (std::size_t i = 0; i < kPathSettings.size(); ++i) {
    if (const auto& path = (*record).*kPathSettings[i]) paths[i] = core::expand_path_vars(*path);
  }
  LastSettingsAnswer& last = last_settings_answer();
  {
    std::lock_guard lock(last.mutex);
    // The answer is built under the lock, as another call may replace the text at any moment.
    if (last.record == record && last.paths == paths) return CommandOutput::json_text(last.text);
  }
  // The loaded record is shared and const, so the expanded paths go into a copy.
  core::AppSettings settings = *record;
  for (std::size_t i = 0; i < kPathSettings.size(); ++i) settings.*kPathSettings[i] = paths[i];
  // Written straight from the record: building a tree of 152 members first
  // costs more than writing them.
  std::string text = settings.to_json_text();
  {
    // The text was written without the lock, so two calls may both do the work. Each answers its
    // own text, and the later one is kept.
    std::lock_guard lock(last.mutex);
    last.record = std::move(record);
    last.paths = std::move(paths);
    last.text = text;
  }
  return CommandOutput::json_text(std::move(text));
}

// The keys a save leaves as stored: their own commands write them.
void keep_keys_written_elsewhere(core::AppSettings& settings, const core::AppSettings& stored) {
  settings.multi_model_side_by_side_width_mode = stored.multi_model_side_by_side_width_mode;
  settings.multi_model_popout_side_by_side_width_mode =
      stored.multi_model_popout_side_by_side_width_mode;
  settings.tray_icon_file_id = stored.tray_icon_file_id;
  settings.use_tray_icon_as_app_icon = stored.use_tray_icon_as_app_icon;
}

CommandResult save_settings(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  core::AppSettings settings = TRY(ctx.read("settings", core::AppSettings::from_json_map));

  // Checks of the submitted record, before any lock is taken.
  auto prompt = core::normalize_model_test_prompt(settings.model_test_prompt);
  if (!prompt) return std::unexpected(CommandError(prompt.error().message()));
  settings.model_test_prompt = std::move(*prompt);
  if (auto toolbar = core::validate_selection_toolbar_settings(settings.selection_toolbar);
      !toolbar) {
    return std::unexpected(CommandError(toolbar.error().message()));
  }
  // 300 still passes and 301 is refused.
  if (settings.multi_model_sequential_interval_seconds > kSequentialIntervalMaxSeconds) {
    return std::unexpected(CommandError(fmt::format(
        "multi_model_sequential_interval_seconds must be 0..={}", kSequentialIntervalMaxSeconds)));
  }

  const AppHandle& app = ctx.app();
  SettingsFollowUps follow_ups = resolve_settings_follow_ups(app);

  // Held to the answer; the agent configuration lock only ever inside it.
  std::unique_lock<std::mutex> tray_lock = follow_ups.tray->lock_state();
  // Loaded with the tray lock held, so another save cannot store its record between this
  // comparison and the write.
  const core::AppSettings stored = TRY(core::load_settings(state->db));

  std::unique_lock<std::mutex> agent_lock;
  // Unset means no retirement at all. An empty list is different: it still goes to
  // retire_idle_agents.
  std::optional<std::vector<std::string>> agents_to_retire;
  if (proxy_settings_changed(stored, settings)) {
    agent_lock = follow_ups.agents->lock_config();
    // Waiting for the agent lock may have taken time, so the proxy is compared again with a fresh
    // load. If it now equals the submitted one, no agent is listed or retired.
    const core::AppSettings again = TRY(core::load_settings(state->db));
    if (proxy_settings_changed(again, settings)) {
      auto ids = follow_ups.agents->list_configured_agent_ids();
      // Listed before the store, so that an unreadable agent configuration ends the save with
      // nothing written.
      if (!ids) return std::unexpected(CommandError(std::move(ids).error()));
      agents_to_retire = std::move(*ids);
    }
  }

  // The reverse of the expansion in get_settings: a record that was read and sent back is stored
  // with placeholders again.
  for (auto member : kPathSettings) {
    if (auto& path = settings.*member) path = core::make_portable_path(*path);
  }
  TRY(core::store_settings(state->db, settings));
  // From here on the follow-ups see the record as a load would give it.
  keep_keys_written_elsewhere(settings, stored);

  // After the store, and still under the lock the ids were listed under.
  if (agents_to_retire) follow_ups.agents->retire_idle_agents(*agents_to_retire);
  // The lock may be held with nothing to retire, when the second comparison found no change, so
  // the lock itself is asked.
  if (agent_lock.owns_lock()) agent_lock.unlock();

  Json warnings = Json::array();
  bool tray_present = false;
  if (auto applied = follow_ups.tray->apply_tray_icon(settings); applied) {
    // A tray that was switched off without an error counts as absent and is not queried.
    tray_present = settings.tray_enabled ? follow_ups.tray->query_system_tray() : false;
  } else {
    base::log::warn(kSettingsCommandsTarget, "{}",
                    log_line("Failed to reconcile system tray after settings save",
                             {{"error", applied.error()}}));
    // After a failure an earlier tray may still be there, whatever tray_enabled says. Its presence
    // decides which of the two warnings is given.
    tray_present = follow_ups.tray->query_system_tray();
    warnings.push_back(tray_present ? "tray_icon_update_failed" : "tray_create_failed");
  }

  state->tray_enabled.store(settings.tray_enabled);
  state->tray_present.store(tray_present);
  // Fed from minimize_to_tray, not from the setting that shares the flag's name.
  state->close_to_tray.store(settings.minimize_to_tray);
  state->release_webview_on_tray.store(settings.release_webview_on_tray);

  follow_ups.toolbar->apply_selection_toolbar_settings(settings);
  if (tray_present) follow_ups.tray->sync_tray_menu_in_background();

  tray_lock.unlock();
  Json answer = Json::object();
  answer["saved"] = true;
  answer["warnings"] = std::move(warnings);
  return answer;
}

}  // namespace

bool proxy_settings_changed(const core::AppSettings& a, const core::AppSettings& b) {
  return a.proxy_type != b.proxy_type || a.proxy_address != b.proxy_address ||
         a.proxy_port != b.proxy_port;
}

std::vector<CommandSpec> settings_commands() {
  std::vector<CommandSpec> commands = {
      task_command("get_settings", get_settings),
      thread_command("save_settings", save_settings),
  };
  for (auto& spec : multi_model_layout_commands()) commands.push_back(std::move(spec));
  return commands;
}

}  // namespace tarsk::app
