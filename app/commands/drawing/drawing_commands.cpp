#include "app/commands/drawing/drawing_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/drawing/drawing_jobs.hpp"
#include "app/commands/drawing/drawing_runner.hpp"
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

CommandResult generate_drawing_images_command(CommandContext& ctx) {
  DrawingGenerateInput input = TRY(ctx.read("input", read_drawing_generate_input));
  auto state = TRY(ctx.app_state());
  auto runner = TRY(ctx.state<DrawingJobRunner>("runner"));
  auto job = start_generate_job(*state, *runner, ctx.app().events, std::move(input));
  if (!job) return std::unexpected(CommandError(job.error()));
  return core::drawing_generation_to_json(*job);
}

}  // namespace

std::vector<CommandSpec> drawing_commands() {
  return {task_command("list_drawing_targets", list_drawing_targets_command),
          task_command("generate_drawing_images", generate_drawing_images_command)};
}

}  // namespace tarsk::app
