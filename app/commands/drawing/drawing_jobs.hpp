#pragma once

// Starting a drawing job: the input checked, the provider, key, model and
// adapter resolved, the request built and checked against the model, the
// `drawing_generations` row written under the stored-file lock, and the job
// handed to a thread of the job runner (drawing_runner.hpp). The start
// answers with the running record at once and emits no event.
//
//   auto job = start_generate_job(*state, *runner, ctx.app().events, std::move(input));
//   if (!job) return std::unexpected(CommandError(job.error()));
//   return core::drawing_generation_to_json(*job);
//
// Every step fails with one text, which the command answers as it stands.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/drawing/drawing_adapter_resolution.hpp"
#include "app/commands/drawing/drawing_inputs.hpp"
#include "core/db.hpp"
#include "core/repo/drawing/drawing_repo.hpp"
#include "core/types/drawing_generation.hpp"
#include "providers/image_adapters/records.hpp"

namespace tarsk::platform {
class EventSink;
}

namespace tarsk::app {

class DrawingJobRunner;
struct DrawingJobContext;

// The limits of validate_drawing_input.
inline constexpr int kMaxDrawingBatch = 10;
inline constexpr std::size_t kMaxDrawingReferences = 16;

// The image operation a stored action is resolved with again: "edit" and
// "reference_generate" edit, "mask_edit" mask_edit, anything else (compared
// exactly) generate.
providers::ImageOperation drawing_operation_for_action(std::string_view action);

// In order: "Prompt must not be empty", "Drawing model must not be empty"
// (both trimmed of Unicode white space), "Batch count must be between 1 and
// 10", "Reference image count must not exceed 16", "Output format must be
// png, jpeg, or webp" (exact).
std::optional<std::string> validate_drawing_input(std::string_view prompt,
                                                  std::string_view model_id,
                                                  std::string_view output_format, int n,
                                                  std::size_t reference_count);

// Fills the configuration's missing `endpoint` / `edit_endpoint` from the
// trimmed paths, except an OpenAI images path for gemini_images.
void apply_drawing_api_paths(ResolvedImageTarget& target, std::string_view generation_path,
                             std::string_view edit_path);

// The request of any job from the fields every input has: model, the
// prompt trimmed, size, quality, output format, background, compression and
// n as given, the parameters with the three internal reference keys set in
// their order (replacing members of those names), then the operation, the
// images and the mask as passed.
providers::ImageRequest build_drawing_request(const DrawingInputFields& input,
                                              providers::ImageOperation operation,
                                              std::vector<providers::ReferenceImage> images,
                                              std::optional<providers::ReferenceImage> mask);

// The request of a generate job (no mask).
providers::ImageRequest build_generate_request(const DrawingGenerateInput& input,
                                               providers::ImageOperation operation,
                                               std::vector<providers::ReferenceImage> images);

// The request against the target: model, operation, n, the image count,
// then the adapter's own validation (its display text).
std::optional<std::string> check_image_request(const ResolvedImageTarget& target,
                                               const providers::ImageRequest& request,
                                               std::size_t image_count);

// That every referenced row exists (reads only): the stored files, then the
// mask file, "StoredFile {id} not found"; each generated image "DrawingImage
// {id} not found" and its stored file "StoredFile {file} referenced by
// drawing image {id} not found"; the parent "DrawingGeneration {id} not
// found". A failed read gives the database's own text.
std::optional<std::string> verify_drawing_references(
    base::sqlite::Connection& conn, const std::vector<std::string>& stored_file_ids,
    const std::vector<std::string>& image_ids, const std::optional<std::string>& parent_id,
    const std::optional<std::string>& mask_file_id);

// Under the stored-file lock: the references verified, the configuration
// snapshot and the deadline (timeout clamped to 60..86400 s) added to
// `values`, the row inserted and logged. `values` carries the ids, texts and
// JSON texts of the job; its snapshot and deadline are set here.
std::expected<core::DrawingGeneration, std::string> record_drawing_generation(
    const core::DbPool& db, core::NewDrawingGeneration values, const ResolvedImageTarget& target,
    const std::vector<std::string>& reference_file_ids,
    const std::vector<std::string>& source_image_ids);

// The first steps of every start: validate_drawing_input (counting the
// reference files only), the target resolved for `operation`, then the
// input's API paths applied to its configuration.
std::expected<ResolvedImageTarget, std::string> prepare_drawing_target(
    const AppState& state, const DrawingInputFields& input, providers::ImageOperation operation);

// The row values every start writes: provider, key, model, `action`, the
// trimmed prompt, `parameters_json`, the reference ids as a JSON array, no
// source images and the adapter's id (an edit start adds its own columns).
core::NewDrawingGeneration drawing_row_values(const DrawingInputFields& input,
                                              const ResolvedImageTarget& target, std::string action,
                                              std::string parameters_json);

// Runs `task` on a thread of the runner, with the job's context; `job_id`
// is the generation it works on (a cancel of it stops the task).
void spawn_drawing_task(DrawingJobRunner& runner, const AppState& state,
                        platform::EventSink* events,
                        std::function<void(const DrawingJobContext& ctx)> task,
                        std::string job_id = {});

// The whole start of `generate_drawing_images`.
std::expected<core::DrawingGeneration, std::string> start_generate_job(const AppState& state,
                                                                       DrawingJobRunner& runner,
                                                                       platform::EventSink* events,
                                                                       DrawingGenerateInput input);

}  // namespace tarsk::app
