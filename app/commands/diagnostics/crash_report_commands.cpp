/*
 * Offers the interface two commands over one shared CrashDiagnosticsState, which the handlers take
 * from the command context. Both answer the initialization error before they touch the pending
 * report, then hold its mutex until they return, so a fetch never reads a report that another call
 * is clearing.
 */
#include "app/commands/diagnostics/crash_report_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/startup_diagnostics/crash_session.hpp"

namespace tarsk::app {

std::vector<CommandSpec> crash_report_commands() {
  return {
      sync_command("get_previous_crash_report",
                   [](CommandContext& ctx) -> CommandResult {
                     auto state = TRY(ctx.state<CrashDiagnosticsState>());
                     if (state->init_error)
                       return std::unexpected(CommandError(*state->init_error));
                     std::lock_guard lock(state->pending->mutex);
                     if (!state->pending->report) return Json(nullptr);
                     // The JSON is made while the lock is held, because the report it reads may be
                     // reset by an acknowledgement.
                     return crash_report_json(*state->pending->report);
                   }),
      sync_command("acknowledge_previous_crash_report",
                   [](CommandContext& ctx) -> CommandResult {
                     auto state = TRY(ctx.state<CrashDiagnosticsState>());
                     // Read ahead of the initialization error, so a call with a missing or
                     // mistyped id gets the argument error even when both apply.
                     auto id = TRY(ctx.string("id"));
                     if (state->init_error)
                       return std::unexpected(CommandError(*state->init_error));
                     // One lock from the check to the clearing: a second
                     // acknowledgement finds nothing pending.
                     std::lock_guard lock(state->pending->mutex);
                     auto& pending = state->pending->report;
                     if (!pending)
                       return std::unexpected(CommandError("No previous crash report is pending"));
                     if (pending->id != id)
                       return std::unexpected(CommandError(
                           "Crash report identifier does not match the pending report"));
                     // The file goes before the report in memory: a failed removal returns here
                     // with the report untouched, so the same id can be sent again.
                     if (state->pending_report_path) {
                       auto removed = remove_diagnostics_file(*state->pending_report_path);
                       if (!removed) return std::unexpected(CommandError(removed.error()));
                     }
                     pending.reset();
                     return Json(nullptr);
                   }),
  };
}

}  // namespace tarsk::app
