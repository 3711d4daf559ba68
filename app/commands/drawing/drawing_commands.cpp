#include "app/commands/drawing/drawing_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/drawing/drawing_edit_jobs.hpp"
#include "app/commands/drawing/drawing_jobs.hpp"
#include "app/commands/drawing/drawing_runner.hpp"
#include "app/commands/drawing/drawing_targets.hpp"
#include "app/commands/drawing/drawing_upload.hpp"
#include "app/state/app_state.hpp"

namespace tarsk::app {

namespace {

using JobResult = std::expected<core::DrawingGeneration, std::string>;

CommandResult job_answer(JobResult job) {
  if (!job) return std::unexpected(CommandError(job.error()));
  return core::drawing_generation_to_json(*job);
}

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
  return job_answer(start_generate_job(*state, *runner, ctx.app().events, std::move(input)));
}

CommandResult edit_drawing_image_command(CommandContext& ctx) {
  DrawingEditInput input = TRY(ctx.read("input", read_drawing_edit_input));
  auto state = TRY(ctx.app_state());
  auto runner = TRY(ctx.state<DrawingJobRunner>("runner"));
  return job_answer(start_edit_job(*state, *runner, ctx.app().events, std::move(input)));
}

CommandResult edit_drawing_image_with_mask_command(CommandContext& ctx) {
  DrawingMaskEditInput input = TRY(ctx.read("input", read_drawing_mask_edit_input));
  auto state = TRY(ctx.app_state());
  auto runner = TRY(ctx.state<DrawingJobRunner>("runner"));
  return job_answer(start_mask_edit_job(*state, *runner, ctx.app().events, std::move(input)));
}

// The job of any kind: `operation` read with the shell's texts, `input` any
// value, read here as the operation's record; a reading failure answers the
// reader's message alone.
CommandResult create_drawing_generation_command(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const providers::ImageOperation operation =
      TRY(ctx.read("operation", providers::read_image_operation));
  const base::json::Json* input = TRY(ctx.read(
      "input", [](const base::json::Json& value) -> base::json::ReadResult<const base::json::Json*> {
        return &value;
      }));
  auto runner = TRY(ctx.state<DrawingJobRunner>("runner"));
  platform::EventSink* events = ctx.app().events;
  switch (operation) {
    case providers::ImageOperation::Generate: {
      auto record = read_drawing_generate_input(*input);
      if (!record) return std::unexpected(CommandError(record.error().message));
      return job_answer(start_generate_job(*state, *runner, events, std::move(*record)));
    }
    case providers::ImageOperation::Edit: {
      auto record = read_drawing_edit_input(*input);
      if (!record) return std::unexpected(CommandError(record.error().message));
      return job_answer(start_edit_job(*state, *runner, events, std::move(*record)));
    }
    case providers::ImageOperation::MaskEdit:
      break;
  }
  auto record = read_drawing_mask_edit_input(*input);
  if (!record) return std::unexpected(CommandError(record.error().message));
  return job_answer(start_mask_edit_job(*state, *runner, events, std::move(*record)));
}

CommandResult upload_drawing_reference_command(CommandContext& ctx) {
  DrawingUploadInput input = TRY(ctx.read("input", read_drawing_upload_input));
  auto state = TRY(ctx.app_state());
  auto file = upload_drawing_reference(*state, input);
  if (!file) return std::unexpected(CommandError(file.error()));
  return drawing_upload_result_json(*file);
}

}  // namespace

std::vector<CommandSpec> drawing_commands() {
  return {task_command("list_drawing_targets", list_drawing_targets_command),
          task_command("generate_drawing_images", generate_drawing_images_command),
          task_command("edit_drawing_image", edit_drawing_image_command),
          task_command("edit_drawing_image_with_mask", edit_drawing_image_with_mask_command),
          task_command("create_drawing_generation", create_drawing_generation_command),
          task_command("upload_drawing_reference", upload_drawing_reference_command)};
}

}  // namespace tarsk::app
