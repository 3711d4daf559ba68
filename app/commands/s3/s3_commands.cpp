#include "app/commands/s3/s3_commands.hpp"

#include "app/commands/backup/remote_sync_status.hpp"
#include "app/state/app_state.hpp"

namespace tarsk::app {
namespace {

CommandResult get_s3_sync_status(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  return remote_sync_status(state->db, "s3_last_sync_time", "s3_last_sync_status");
}

}  // namespace

std::vector<CommandSpec> s3_commands() {
  return {task_command("get_s3_sync_status", get_s3_sync_status)};
}

}  // namespace tarsk::app
