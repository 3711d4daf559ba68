#include "app/window_lifecycle/tray_lifecycle_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/state/app_state.hpp"
#include "app/window_lifecycle/main_window.hpp"
#include "app/window_lifecycle/startup_presentation.hpp"
#include "platform/host.hpp"

namespace tarsk::app {

namespace {

ArgResult<std::shared_ptr<platform::Window>> calling_window(const CommandContext& ctx) {
  auto window = ctx.app().windows ? ctx.app().windows->get_window(ctx.window_label()) : nullptr;
  if (!window) {
    return std::unexpected(
        CommandError("the calling window `" + ctx.window_label() + "` does not exist"));
  }
  return window;
}

CommandResult answer(const platform::HostResult<void>& outcome) {
  if (!outcome) return std::unexpected(CommandError(outcome.error()));
  return CommandOutput();
}

CommandResult minimize_window(CommandContext& ctx) {
  auto window = TRY(calling_window(ctx));
  auto state = managed<AppState>(ctx.app());
  if (window->label() == kMainWindowLabel && state && state->should_release_webview_on_hide()) {
    return answer(hide_main_window_to_tray(ctx.app(), *window));
  }
  return answer(window->minimize());
}

CommandResult toggle_maximize_window(CommandContext& ctx) {
  auto window = TRY(calling_window(ctx));
  auto maximized = window->is_maximized();
  if (!maximized) return std::unexpected(CommandError(maximized.error()));
  return answer(*maximized ? window->unmaximize() : window->maximize());
}

CommandResult set_always_on_top(CommandContext& ctx) {
  const bool enabled = TRY(ctx.boolean("enabled"));
  auto window = TRY(calling_window(ctx));
  return answer(window->set_always_on_top(enabled));
}

template <std::atomic<bool> AppState::*Flag>
CommandResult set_flag(CommandContext& ctx) {
  const bool enabled = TRY(ctx.boolean("enabled"));
  auto state = TRY(ctx.app_state());
  ((*state).*Flag).store(enabled);
  return CommandOutput();
}

CommandResult apply_startup_settings(CommandContext& ctx) {
  const bool always_on_top = TRY(ctx.boolean("alwaysOnTop"));
  const bool close_to_tray = TRY(ctx.boolean("closeToTray"));
  const bool release_webview = TRY(ctx.boolean("releaseWebviewOnTray"));
  const std::optional<bool> tray_enabled = TRY(ctx.optional_boolean("trayEnabled"));
  if (ctx.window_label() != kMainWindowLabel) {
    return std::unexpected(
        CommandError("Only the main window can apply application startup settings"));
  }
  auto state = TRY(ctx.app_state());
  auto window = TRY(calling_window(ctx));
  if (auto set = window->set_always_on_top(always_on_top); !set) {
    return std::unexpected(CommandError(set.error()));
  }
  if (tray_enabled) state->tray_enabled.store(*tray_enabled);
  state->close_to_tray.store(close_to_tray);
  state->release_webview_on_tray.store(release_webview);
  return CommandOutput();
}

CommandResult get_window_state(CommandContext&) {
  Json out = Json::object();
  out["width"] = 1200;
  out["height"] = 800;
  out["maximized"] = false;
  out["visible"] = true;
  return out;
}

}  // namespace

std::vector<CommandSpec> tray_lifecycle_commands() {
  return {
      task_command("minimize_window", minimize_window),
      task_command("toggle_maximize_window", toggle_maximize_window),
      task_command("set_always_on_top", set_always_on_top),
      task_command("set_close_to_tray", set_flag<&AppState::close_to_tray>),
      task_command("set_release_webview_on_tray", set_flag<&AppState::release_webview_on_tray>),
      task_command("apply_startup_settings", apply_startup_settings),
      task_command("get_window_state", get_window_state),
  };
}

}  // namespace tarsk::app
