#include "app/commands/backup/restore_outcome_commands.hpp"

namespace tarsk::app {
namespace {

CommandResult get_restore_outcome(CommandContext& ctx) {
  auto last = managed<LastRestoreOutcome>(ctx.app());
  if (!last || !last->record) return CommandOutput();
  return CommandOutput::json_text(core::pending_restore::restore_outcome_json(*last->record));
}

}  // namespace

std::vector<CommandSpec> restore_outcome_commands() {
  return {task_command("get_restore_outcome", get_restore_outcome)};
}

}  // namespace tarsk::app
