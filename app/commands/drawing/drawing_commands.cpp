/*
 * Turns named commands into drawing work. A handler reads its arguments from the CommandContext,
 * fetches the app state, calls a drawing or repository function and converts the result to JSON.
 * The job commands also fetch the shared DrawingJobRunner, which the start functions hand tasks to
 * and the cancel command signals. The per-kind job commands and the general create command end in
 * the same three start functions. The table at the end binds the command names to the handlers.
 */
#include "app/commands/drawing/drawing_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/drawing/drawing_edit_jobs.hpp"
#include "app/commands/drawing/drawing_history_jobs.hpp"
#include "app/commands/drawing/drawing_jobs.hpp"
#include "app/commands/drawing/drawing_runner.hpp"
#include "app/commands/drawing/drawing_targets.hpp"
#include "app/commands/drawing/drawing_upload.hpp"
#include "app/state/app_state.hpp"
#include "core/repo/drawing/drawing_delete.hpp"
#include "core/repo/drawing/drawing_history.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {

namespace {

using JobResult = std::expected<core::DrawingGeneration, std::string>;

// The one place where a job result becomes a command answer: the error text is wrapped in a
// CommandError unchanged, a record is serialized as JSON.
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

// A job command: its `input` read as the record `Read` gives, then the
// start `Start` of that kind.
template <auto Read, auto Start>
CommandResult job_command(CommandContext& ctx) {
  // The input is read first, so a malformed one is answered before state or runner is looked up.
  // Start must accept the record type that Read yields, because the record is moved straight into
  // it.
  auto input = TRY(ctx.read("input", Read));
  auto state = TRY(ctx.app_state());
  auto runner = TRY(ctx.state<DrawingJobRunner>("runner"));
  return job_answer(Start(*state, *runner, ctx.app().events, std::move(input)));
}

// The job of any kind: `operation` read with the shell's texts, `input` any
// value, read here as the operation's record; a reading failure answers the
// reader's message alone.
CommandResult create_drawing_generation_command(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const providers::ImageOperation operation =
      TRY(ctx.read("operation", providers::read_image_operation));
  // The reader hands back the address of the value instead of parsing it, since the record to read
  // depends on the operation. The parsing happens in the branches below.
  const base::json::Json* input = TRY(ctx.read(
      "input",
      [](const base::json::Json& value) -> base::json::ReadResult<const base::json::Json*> {
        return &value;
      }));
  auto runner = TRY(ctx.state<DrawingJobRunner>("runner"));
  platform::EventSink* events = ctx.app().events;
  // Generate and Edit return from their own case. MaskEdit breaks out to the code after the
  // switch, which therefore ends with a return on each path.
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

// A page of the history, newest first: `limit` 30 when absent, at most 100;
// `cursor` a creation time as decimal text, anything unreadable the first
// page.
CommandResult list_drawing_generations_command(CommandContext& ctx) {
  // A request for 500 gives 100, an absent limit gives 30 and an explicit 0 stays 0. The cap also
  // keeps the later cast to a signed 64-bit value in range.
  const std::uint64_t limit =
      std::min<std::uint64_t>(TRY(ctx.optional_u64("limit")).value_or(30), 100);
  const std::optional<std::string> cursor_text = TRY(ctx.optional_string("cursor"));
  auto state = TRY(ctx.app_state());
  // An absent cursor and one that can't be parsed both become nullopt, so the query below can't
  // tell them apart.
  const std::optional<std::int64_t> cursor =
      cursor_text ? core::parse_drawing_cursor(*cursor_text) : std::nullopt;
  auto conn = TRY(state->db.acquire());
  auto page =
      TRY(core::list_drawing_generations_page(*conn, static_cast<std::int64_t>(limit), cursor));
  // Created explicitly as an array so that an empty page answers [] and not null, which a
  // default-constructed value would give.
  Json list = Json::array();
  for (const core::DrawingGeneration& job : page)
    list.push_back(core::drawing_generation_to_json(job));
  return list;
}

CommandResult cancel_drawing_generation_command(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("id"));
  auto state = TRY(ctx.app_state());
  // Fetched before the cancel, so a failed lookup ends the command while the record is still
  // untouched.
  auto runner = TRY(ctx.state<DrawingJobRunner>("runner"));
  auto cancelled = cancel_drawing_generation(*state, ctx.app().events, id);
  // Once the record says "cancelled", the job's transfers end at once.
  if (cancelled && cancelled->status == core::kDrawingStatusCancelled) runner->request_stop(id);
  return job_answer(std::move(cancelled));
}

CommandResult delete_drawing_generation_command(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("id"));
  // Leaving the flag out means false, so a caller has to ask explicitly for resources to be
  // deleted along with the records.
  const bool delete_resources = TRY(ctx.optional_boolean("deleteResources")).value_or(false);
  auto state = TRY(ctx.app_state());
  // The root and the connection are both obtained before the delete call, so failing to get either
  // leaves the records as they were.
  const auto root = TRY(core::documents_root());
  auto conn = TRY(state->db.acquire());
  auto deleted = core::delete_drawing_generation_records(*conn, root, id, delete_resources);
  if (!deleted) return std::unexpected(CommandError(deleted.error()));
  // A successful delete has no record left to return, so it answers JSON null.
  return Json(nullptr);
}

}  // namespace

std::vector<CommandSpec> drawing_commands() {
  // Each job_command instance pairs a reader with the start function for the same record. A new
  // kind needs an entry here and, to be reachable through create_drawing_generation, a case in its
  // switch.
  return {task_command("list_drawing_targets", list_drawing_targets_command),
          task_command("generate_drawing_images",
                       job_command<read_drawing_generate_input, start_generate_job>),
          task_command("edit_drawing_image", job_command<read_drawing_edit_input, start_edit_job>),
          task_command("edit_drawing_image_with_mask",
                       job_command<read_drawing_mask_edit_input, start_mask_edit_job>),
          task_command("create_drawing_generation", create_drawing_generation_command),
          task_command("upload_drawing_reference", upload_drawing_reference_command),
          task_command("list_drawing_generations", list_drawing_generations_command),
          task_command("cancel_drawing_generation", cancel_drawing_generation_command),
          task_command("delete_drawing_generation", delete_drawing_generation_command)};
}

}  // namespace tarsk::app
