#include "app/commands/drawing/drawing_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/drawing/drawing_targets.hpp"
#include "app/state/app_state.hpp"

namespace tarsk::app {

namespace {

CommandResult list_drawing_targets_command(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto list = list_drawing_targets(*state);
  if (!list) return std::unexpected(CommandError(list.error()));
  return drawing_target_list_json(*list);
}

}  // namespace

std::vector<CommandSpec> drawing_commands() {
  return {task_command("list_drawing_targets", list_drawing_targets_command)};
}

}  // namespace tarsk::app
