/*
 * Starts and runs image edits, with or without a mask. A start resolves the target, checks the
 * request, looks up the source image and, for a masked edit, validates the mask; it then records a
 * row and spawns a task on the runner. The task loads the image bytes afresh, builds the real
 * request, runs it and finishes the job. DrawingEditJob carries the state from start to task, and
 * its mask_file decides which kind of edit the task performs.
 */
#include "app/commands/drawing/drawing_edit_jobs.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/drawing/drawing_jobs.hpp"
#include "app/commands/drawing/drawing_runner.hpp"
#include "base/image/image.hpp"
#include "base/json/value.hpp"
#include "core/repo/drawing/drawing_repo.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::app {
namespace {

using providers::ImageOperation;

// The source image as the start finds it, before the lock.
std::expected<core::DrawingImage, std::string> find_edit_source(const AppState& state,
                                                                std::string_view id) {
  // The lease is local to this lookup, so it isn't held across the file reads and mask decodes
  // that may follow in the start.
  auto lease = state.db.acquire();
  if (!lease) return std::unexpected(lease.error().display());
  auto image = core::find_drawing_image(**lease, id);
  if (!image) return std::unexpected(image.error().display());
  return std::move(*image);
}

// What the edit starts share up to the source image: the target for
// `operation`, the request check counting the source, and the source.
struct EditStart {
  ResolvedImageTarget target;
  core::DrawingImage source;
};

std::expected<EditStart, std::string> begin_edit_start(const AppState& state,
                                                       const DrawingEditInput& input,
                                                       const providers::ImageRequest& request_shape,
                                                       ImageOperation operation) {
  auto target = prepare_drawing_target(state, input, operation);
  if (!target) return std::unexpected(std::move(target).error());
  // The request shape carries no images yet, so the count is passed separately. The source adds
  // one to the references: three references are checked as four images.
  if (auto problem =
          check_image_request(*target, request_shape, input.reference_file_ids.size() + 1)) {
    return std::unexpected(std::move(*problem));
  }
  auto source = find_edit_source(state, input.source_image_id);
  if (!source) return std::unexpected(std::move(source).error());
  return EditStart{std::move(*target), std::move(*source)};
}

// The edit's own columns on top of the shared ones.
core::NewDrawingGeneration edit_row_values(const DrawingEditInput& input,
                                           const ResolvedImageTarget& target, std::string action,
                                           std::string parameters_json,
                                           const core::DrawingImage& source) {
  core::NewDrawingGeneration values =
      drawing_row_values(input, target, std::move(action), std::move(parameters_json));
  // The column holds a JSON array even for a single source, so the id "a" is stored as ["a"].
  values.source_image_ids_json =
      base::json::compact(base::json::Json(std::vector<std::string>{input.source_image_id}));
  values.parent_generation_id = source.generation_id;
  return values;
}

// Records the row and hands the job to the runner; the answer is the record.
std::expected<core::DrawingGeneration, std::string> record_and_spawn_edit(
    const AppState& state, DrawingJobRunner& runner, platform::EventSink* events,
    core::NewDrawingGeneration values, DrawingEditJob job) {
  // The job's target and ids are read here while the job is still whole; it is moved into the task
  // further down. If recording fails, no task is spawned.
  auto generation =
      record_drawing_generation(state.db, std::move(values), job.target,
                                job.input.reference_file_ids, {job.input.source_image_id});
  if (!generation) return std::unexpected(std::move(generation).error());
  // Copied before the record moves into the job, because the caller's answer and the id given to
  // the runner are both needed after the job has gone into the lambda.
  core::DrawingGeneration answer = *generation;
  job.generation = std::move(*generation);
  spawn_drawing_task(
      runner, state, events,
      [job = std::move(job)](const DrawingJobContext& ctx) mutable {
        drawing_edit_task(ctx, std::move(job));
      },
      answer.id);
  return answer;
}

// A stored file's record by id, as a start reads it: its error's display text.
std::expected<core::StoredFile, std::string> stored_file_record(const AppState& state,
                                                                std::string_view id) {
  auto lease = state.db.acquire();
  if (!lease) return std::unexpected(lease.error().display());
  auto file = core::get_stored_file(**lease, id);
  if (!file) return std::unexpected(file.error().display());
  return std::move(*file);
}

}  // namespace

// Serves both the start, which passes an empty image list to get a shape for checking, and the
// task, which passes the loaded images.
providers::ImageRequest build_edit_request(const DrawingEditInput& input,
                                           std::vector<providers::ReferenceImage> images,
                                           std::optional<providers::ReferenceImage> mask) {
  return build_drawing_request(input, ImageOperation::Edit, std::move(images), std::move(mask));
}

providers::ImageRequest build_mask_edit_request(const DrawingMaskEditInput& input,
                                                std::vector<providers::ReferenceImage> images,
                                                std::optional<providers::ReferenceImage> mask) {
  return build_drawing_request(input, ImageOperation::MaskEdit, std::move(images), std::move(mask));
}

// Returns the first problem found, or nullopt when the mask fits. The size and type checks come
// first because they are cheap and spare two image decodes.
std::optional<std::string> validate_drawing_mask(std::string_view source_bytes,
                                                 std::string_view mask_bytes,
                                                 const core::StoredFile& mask_file) {
  // The comparison is strict, so a mask of exactly kMaxDrawingImageBytes passes this check.
  if (mask_bytes.size() > kMaxDrawingImageBytes) return "Mask must be smaller than 50MB";
  if (mask_file.mime_type != "image/png") return "Mask must be a PNG image with an alpha channel";
  auto source = base::image::decode_image(source_bytes);
  if (!source) return "Invalid image: " + source.error();
  // The dimensions are copied out because the decoded source is dropped on the next line. That way
  // the pixels of both images are not held in memory at once.
  const base::image::ImageInfo source_info = source->info;
  source = {};  // the pixels are not needed any more
  auto mask = base::image::decode_image(mask_bytes);
  if (!mask) return "Invalid mask: " + mask.error();
  // Width and height must both be equal, as nothing is scaled to fit: a 1024x768 mask for a
  // 1024x1024 source is refused.
  if (mask->info.width != source_info.width || mask->info.height != source_info.height) {
    return "Mask dimensions must match the source image";
  }
  if (!mask->info.has_alpha) return "Mask must contain an alpha channel";
  return std::nullopt;
}

std::expected<core::DrawingGeneration, std::string> start_edit_job(const AppState& state,
                                                                   DrawingJobRunner& runner,
                                                                   platform::EventSink* events,
                                                                   DrawingEditInput input) {
  auto start = begin_edit_start(state, input, build_edit_request(input, {}, std::nullopt),
                                ImageOperation::Edit);
  if (!start) return std::unexpected(std::move(start).error());
  // The row values are built while input and start are still intact; the moves below empty them.
  core::NewDrawingGeneration values =
      edit_row_values(input, start->target, "edit", drawing_input_json_text(input), start->source);
  DrawingEditJob job;
  // The job holds the masked-edit input type for both kinds, so just its DrawingEditInput part is
  // assigned. mask_file stays empty, which makes the task run a plain edit.
  static_cast<DrawingEditInput&>(job.input) = std::move(input);
  job.target = std::move(start->target);
  job.source = std::move(start->source);
  return record_and_spawn_edit(state, runner, events, std::move(values), std::move(job));
}

std::expected<core::DrawingGeneration, std::string> start_mask_edit_job(
    const AppState& state, DrawingJobRunner& runner, platform::EventSink* events,
    DrawingMaskEditInput input) {
  auto start = begin_edit_start(state, input, build_mask_edit_request(input, {}, std::nullopt),
                                ImageOperation::MaskEdit);
  if (!start) return std::unexpected(std::move(start).error());

  // Both records are fetched before any file is read, so an unknown mask id fails without loading
  // the source's bytes.
  auto source_file = stored_file_record(state, start->source.stored_file_id);
  if (!source_file) return std::unexpected(std::move(source_file).error());
  auto mask_file = stored_file_record(state, input.mask_file_id);
  if (!mask_file) return std::unexpected(std::move(mask_file).error());
  {
    auto root = runner.environment().documents_root();
    if (!root) return std::unexpected(root.error().display());
    auto source_bytes = core::read_stored_file_bytes(*root, source_file->storage_path);
    if (!source_bytes) return std::unexpected(source_bytes.error().display());
    auto mask_bytes = core::read_stored_file_bytes(*root, mask_file->storage_path);
    if (!mask_bytes) return std::unexpected(mask_bytes.error().display());
    // A mask problem ends the start here, before a row exists, so a refused mask leaves no job in
    // the history.
    if (auto problem = validate_drawing_mask(*source_bytes, *mask_bytes, *mask_file)) {
      return std::unexpected(std::move(*problem));
    }
  }  // both files and their decodes are released before the row is written

  core::NewDrawingGeneration values = edit_row_values(
      input, start->target, "mask_edit", drawing_input_json_text(input), start->source);
  // The one column a masked edit adds to the shared edit values. It must be copied before input is
  // moved into the job.
  values.mask_file_id = input.mask_file_id;
  DrawingEditJob job;
  job.input = std::move(input);
  job.target = std::move(start->target);
  job.source = std::move(start->source);
  // Setting the mask record is what makes the task build a masked request. The bytes checked above
  // are not kept, so the task reads the file again.
  job.mask_file = std::move(*mask_file);
  return record_and_spawn_edit(state, runner, events, std::move(values), std::move(job));
}

void drawing_edit_task(const DrawingJobContext& ctx, DrawingEditJob job) {
  // The work sits in a lambda so that each early return becomes an outcome. Failed loads and the
  // finished run alike then reach the single finish call below.
  DrawingJobOutcome outcome = [&]() -> DrawingJobOutcome {
    auto source = load_input_image(ctx, job.source.stored_file_id);
    if (!source) return std::unexpected(std::move(source).error());
    auto references = load_input_images(ctx, job.input.reference_file_ids);
    if (!references) return std::unexpected(std::move(references).error());
    std::vector<providers::ReferenceImage> images;
    images.reserve(references->size() + 1);
    // The source must come first, ahead of the references in their input order: two references
    // give source, first reference, second reference.
    images.push_back(std::move(*source));
    for (auto& reference : *references) images.push_back(std::move(reference));

    std::optional<providers::ReferenceImage> mask;
    // The mask stays out of the images list and travels as a separate argument. The size and alpha
    // comparison made at the start is not repeated here.
    if (job.mask_file) {
      auto root = ctx.environment->documents_root();
      if (!root) return std::unexpected(root.error().display());
      auto read = read_input_image(*job.mask_file, *root);
      if (!read) return std::unexpected(std::move(read).error());
      mask = std::move(*read);
    }
    providers::ImageRequest request =
        job.mask_file ? build_mask_edit_request(job.input, std::move(images), std::move(mask))
                      : build_edit_request(job.input, std::move(images), std::nullopt);
    // The generation is passed without a move because its id is still needed to finish the job
    // after the lambda returns.
    return run_drawing_generation(ctx, job.generation, std::move(job.target), std::move(request),
                                  job.input.output_format);
  }();
  finish_drawing_generation(ctx, outcome, job.generation.id);
}

}  // namespace tarsk::app
