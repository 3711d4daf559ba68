/*
 * Backs the two startup commands with one pattern: read the arguments, refuse callers other than
 * the main window, run the window work through on_main_loop, then turn the result into a command
 * answer. The closures write into locals of the waiting caller, so those results are read after
 * the loop reports that the work ran.
 */
#include "app/window_lifecycle/window_commands.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "app/startup_diagnostics/startup_phase.hpp"
#include "app/window_lifecycle/startup_presentation.hpp"
#include "base/json/read.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "platform/main_loop.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kCommandsTarget = "tarsk_lib::commands::startup";

// Runs `work` on the main loop and waits for it (directly when the program
// runs without a loop). False when the loop stopped before running it.
bool on_main_loop(const AppHandle& app, const std::function<void()>& work) {
  if (!app.loop) {
    work();
    return true;
  }
  return app.loop->run_and_wait(work);
}

// Shared by both commands, so a stopped loop gives the same debug line and the same error text in
// each.
CommandError loop_gone() {
  base::log::debug(kCommandsTarget, "Startup presentation caller disconnected");
  return CommandError("the main loop has stopped");
}

CommandResult present_startup_window(CommandContext& ctx) {
  // An absent or null forceVisible falls back to false, while a value of another type leaves
  // through TRY as an error.
  const bool force_visible = TRY(ctx.optional_boolean("forceVisible")).value_or(false);
  if (ctx.window_label() != kMainWindowLabel) {
    return std::unexpected(CommandError("Only the main window can apply startup presentation"));
  }
  const AppHandle& app = ctx.app();
  // Starts as an error so that a missing window host and a missing window need no branch of their
  // own: the closure then leaves this text in place.
  platform::HostResult<MainWindowStartMode> applied =
      std::unexpected(std::string("the main window does not exist"));
  if (!on_main_loop(app, [&] {
        auto window = app.windows ? app.windows->get_window(kMainWindowLabel) : nullptr;
        if (window) applied = apply_startup_presentation(app, *window, force_visible);
      })) {
    return std::unexpected(loop_gone());
  }
  if (!applied) {
    // The failure goes to the startup record when one is managed; the caller gets the error either
    // way.
    if (auto phase = managed<StartupPhase>(app)) {
      report_startup_failure(*phase, StartupError{applied.error(), {}});
    }
    return std::unexpected(CommandError(applied.error()));
  }
  return Json(std::string(start_mode_text(*applied)));
}

base::json::ReadResult<StartupSurface> read_surface(const base::json::Json& value) {
  static constexpr std::array<std::string_view, 2> kNames = {"app", "error"};
  return base::json::read_enum<StartupSurface>(value, kNames);
}

CommandResult report_startup_presented(CommandContext& ctx) {
  const StartupSurface surface = TRY(ctx.read("kind", read_surface));
  if (ctx.window_label() != kMainWindowLabel) {
    return std::unexpected(CommandError("Only the main window can confirm startup presentation"));
  }
  const AppHandle& app = ctx.app();
  platform::HostResult<void> verified;
  // The loop check comes before verified is read, so a check that did not run cannot pass for a
  // successful one.
  if (!on_main_loop(app, [&] { verified = verify_main_window_visibility(app, surface); })) {
    return std::unexpected(loop_gone());
  }
  if (!verified) return std::unexpected(CommandError(verified.error()));
  return Json(nullptr);
}

}  // namespace

std::vector<CommandSpec> window_lifecycle_commands() {
  return {
      task_command("present_startup_window", present_startup_window),
      task_command("report_startup_presented", report_startup_presented),
  };
}

}  // namespace tarsk::app
