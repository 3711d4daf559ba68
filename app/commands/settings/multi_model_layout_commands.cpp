/*
 * Reads and changes the stored column layout of multi-model answers. The two setters check their
 * arguments, write, and then go through reload_and_announce, which reads the layout back, so the
 * event and the answer carry what is stored and not what was asked for. The view chooses only the
 * setting key of the width mode. A column width is keyed by provider and model alone, so both
 * views share it.
 */
#include "app/commands/settings/multi_model_layout_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/startup_diagnostics/log_fields.hpp"
#include "app/state/app_state.hpp"
#include "base/json/read.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/entity/settings.hpp"
#include "core/repo/conversation/multi_model_column_layout.hpp"
#include "core/repo/settings_store.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kTarget = "tarsk_lib::commands::settings";

// The view an argument names.
enum class MultiModelLayoutView { main, popout };
// In the order of the enumerators: read_enum gets nothing but the names, so the position of a name
// decides its value.
constexpr std::array<std::string_view, 2> kViewNames = {"main", "popout"};

base::json::ReadResult<MultiModelLayoutView> read_view(const base::json::Json& value) {
  return base::json::read_enum<MultiModelLayoutView>(value, kViewNames);
}

base::json::ReadResult<core::SideBySideWidthMode> read_width_mode(const base::json::Json& value) {
  return base::json::read_enum<core::SideBySideWidthMode>(value, core::kSideBySideWidthModeNames);
}

// Whatever is not main gets the popout key, so a further view would need a case of its own here.
std::string_view width_mode_key(MultiModelLayoutView view) {
  return view == MultiModelLayoutView::main ? core::kMainWidthModeKey : core::kPopoutWidthModeKey;
}

// Reloads the layout after a committed change, announces it and answers it.
// A failed reload answers its error and announces nothing.
CommandResult reload_and_announce(const AppHandle& app, const AppState& state) {
  core::MultiModelColumnLayout layout;
  {
    // The inner block gives the connection back before the event goes out, so no lease is held
    // while the sink runs.
    auto lease = TRY(state.db.acquire());
    layout = TRY(core::load_multi_model_column_layout(*lease));
  }
  emit_multi_model_column_layout(app, layout);
  return core::multi_model_column_layout_to_json(layout);
}

// The width (or its removal) and the view's mode in one transaction.
core::Result<void> store_column_width(const AppState& state, std::string_view width_key,
                                      std::optional<std::int32_t> width,
                                      std::string_view mode_key) {
  // Taken before the transaction on purpose: locals are destroyed in reverse order, so a rollback
  // still has its connection.
  auto lease = TRY(state.db.acquire());
  // An immediate transaction takes SQLite's write lock at once, so a competing writer shows up
  // here and not between the writes.
  auto transaction = TRY(base::sqlite::Transaction::begin_immediate(*lease));
  // On an error the transaction rolls back as it goes out of scope.
  TRY(core::save_multi_model_column_width(*lease, width_key, width, mode_key));
  // A failed commit is returned like any other error, and the caller then announces nothing.
  TRY(transaction.commit());
  return {};
}

CommandResult get_multi_model_column_layout(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto lease = TRY(state->db.acquire());
  auto layout = TRY(core::load_multi_model_column_layout(*lease));
  return core::multi_model_column_layout_to_json(layout);
}

CommandResult set_multi_model_column_width(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const MultiModelLayoutView view = TRY(ctx.read("view", read_view));
  const std::string provider_id = TRY(ctx.string("providerId"));
  const std::string model_id = TRY(ctx.string("modelId"));
  // An absent width is a valid request: it skips the range check below and removes the stored
  // width.
  const std::optional<std::int32_t> width = TRY(ctx.optional_i32("widthPx"));

  if (provider_id.empty() || model_id.empty()) {
    return std::unexpected(
        CommandError(core::CoreError::validation("provider_id and model_id are required")));
  }
  // The key joins provider and model with ':', as in "p1:m1", and the first ':' must mark the
  // border. Otherwise "a:b" with "c" and "a" with "b:c" would both give "a:b:c". The model id may
  // contain one.
  if (provider_id.find(':') != std::string::npos) {
    return std::unexpected(
        CommandError(core::CoreError::validation("provider_id must not contain ':'")));
  }
  const std::string width_key = core::setting_keys::multi_model_column_width(provider_id, model_id);
  // Both limits are themselves allowed. A width outside them is refused, not clamped.
  if (width && (*width < core::setting_keys::kMultiModelColumnWidthMin ||
                *width > core::setting_keys::kMultiModelColumnWidthMax)) {
    return std::unexpected(CommandError(core::CoreError::validation(
        fmt::format("column width must be {}..={}", core::setting_keys::kMultiModelColumnWidthMin,
                    core::setting_keys::kMultiModelColumnWidthMax))));
  }

  // The lease taken inside is released on return, before the reload acquires its own.
  TRY(store_column_width(*state, width_key, width, width_mode_key(view)));
  return reload_and_announce(ctx.app(), *state);
}

CommandResult set_multi_model_side_by_side_width_mode(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const MultiModelLayoutView view = TRY(ctx.read("view", read_view));
  const core::SideBySideWidthMode mode = TRY(ctx.read("mode", read_width_mode));
  // A single setting is written, so no transaction is opened here.
  TRY(core::set_setting(state->db, width_mode_key(view), core::as_str(mode)));
  // The mode is already stored at this point. If the reload fails, for instance on an unreadable
  // width of some other column, the command answers an error but the new mode stays.
  return reload_and_announce(ctx.app(), *state);
}

}  // namespace

void emit_multi_model_column_layout(const AppHandle& app,
                                    const core::MultiModelColumnLayout& layout) {
  if (app.events == nullptr) {
    base::log::warn(kTarget, "{}",
                    log_line("Failed to emit multi-model column layout",
                             {{"error", "the program has no event sink"}}));
    return;
  }
  app.events->emit(kMultiModelColumnLayoutEvent, core::multi_model_column_layout_to_json(layout));
}

std::vector<CommandSpec> multi_model_layout_commands() {
  return {
      task_command("get_multi_model_column_layout", get_multi_model_column_layout),
      task_command("set_multi_model_column_width", set_multi_model_column_width),
      task_command("set_multi_model_side_by_side_width_mode",
                   set_multi_model_side_by_side_width_mode),
  };
}

}  // namespace tarsk::app
