/*
 * Turns a drawing input into a running database row and a background task, stopping at the first
 * check that fails. start_generate_job drives the path: input checks, target resolution, a trial
 * request held against the model's limits, the insert under the stored-file lock, and last the
 * spawn. The row is written after the checks and the task starts after the row exists, so a
 * refused start leaves neither behind. Pure checks return an optional text where nullopt means
 * passed, while steps that yield a value return it or the text. The other helpers take the shared
 * input fields and a resolved target whose configuration is filled in before it is checked and
 * stored.
 */
#include "app/commands/drawing/drawing_jobs.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/commands/drawing/drawing_runner.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/entity/drawing_generations.hpp"
#include "core/repo/drawing/drawing_persistence.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/stored_file_lock.hpp"

namespace tarsk::app {
namespace {

using providers::ImageOperation;

// A read that failed for another reason than a missing row: the database's
// own text.
std::string database_text(const core::CoreError& error) { return error.message(); }

// Returns a problem, so nullopt means the file row exists. Just NotFound becomes the caller's
// message; other error kinds keep the database text, so a failed read is not reported as a missing
// file.
std::optional<std::string> check_stored_file_exists(base::sqlite::Connection& conn,
                                                    const std::string& id,
                                                    const std::string& message) {
  auto file = core::get_stored_file(conn, id);
  if (file) return std::nullopt;
  if (file.error().kind() == core::CoreError::Kind::NotFound) return message;
  return database_text(file.error());
}

// Order and duplicates survive: the ids f1, f1 give ["f1","f1"], and an empty list gives [].
std::string id_list_json(const std::vector<std::string>& ids) {
  return base::json::compact(base::json::Json(ids));
}

// Clamps while the value is still unsigned, so a huge timeout cannot turn negative in the cast: 30
// gives 60, 100000 gives 86400.
std::int64_t clamped_timeout(std::uint64_t timeout_secs) {
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(timeout_secs, 60, 86400));
}

}  // namespace

// "reference_generate" has to map to Edit because start_generate_job resolves its target as Edit
// when reference files are present. If the two disagreed, a stored row would resolve to another
// operation than the one it was started with.
ImageOperation drawing_operation_for_action(std::string_view action) {
  if (action == "edit" || action == "reference_generate") return ImageOperation::Edit;
  if (action == "mask_edit") return ImageOperation::MaskEdit;
  return ImageOperation::Generate;
}

// The order of the checks decides which text is reported: a blank prompt together with n = 0
// reports the prompt. Trimming here serves the emptiness tests alone, so a model id such as " m "
// passes and travels on with its spaces.
std::optional<std::string> validate_drawing_input(std::string_view prompt,
                                                  std::string_view model_id,
                                                  std::string_view output_format, int n,
                                                  std::size_t reference_count) {
  if (base::unicode::trim_white_space(prompt).empty()) return "Prompt must not be empty";
  if (base::unicode::trim_white_space(model_id).empty()) return "Drawing model must not be empty";
  if (n < 1 || n > kMaxDrawingBatch) {
    return "Batch count must be between 1 and " + std::to_string(kMaxDrawingBatch);
  }
  // This is the general ceiling; check_image_request later applies the model's own limit, which
  // may be lower.
  if (reference_count > kMaxDrawingReferences) {
    return "Reference image count must not exceed " + std::to_string(kMaxDrawingReferences);
  }
  if (output_format != "png" && output_format != "jpeg" && output_format != "webp") {
    return "Output format must be png, jpeg, or webp";
  }
  return std::nullopt;
}

// Changes the target in place, so it has to run before check_image_request and before the snapshot
// is taken, since both read target.config.
void apply_drawing_api_paths(ResolvedImageTarget& target, std::string_view generation_path,
                             std::string_view edit_path) {
  const bool gemini = target.adapter && target.adapter->adapter_id() == "gemini_images";
  // A configured endpoint wins over the input's path. A blank path leaves the optional unset
  // instead of storing an empty string, so "no endpoint" keeps a single representation.
  const auto fill = [&](std::optional<std::string>& endpoint, std::string_view path) {
    const std::string_view trimmed = base::unicode::trim_white_space(path);
    if (endpoint || trimmed.empty()) return;
    // With gemini_images, "/v1/images/generations/" is dropped and the endpoint stays unset, while
    // a path of another shape is still taken.
    if (gemini && providers::is_openai_images_path(trimmed)) return;
    endpoint = std::string(trimmed);
  };
  fill(target.config.endpoint, generation_path);
  fill(target.config.edit_endpoint, edit_path);
}

providers::ImageRequest build_drawing_request(const DrawingInputFields& input,
                                              ImageOperation operation,
                                              std::vector<providers::ReferenceImage> images,
                                              std::optional<providers::ReferenceImage> mask) {
  providers::ImageRequest request;
  // The caller's parameters go in first so that the internal keys written below override members
  // of the same name. The writes stay in the request: start_generate_job serializes the input
  // afterwards and still stores the parameters as they were sent.
  request.parameters = input.parameters;
  base::json::Json& parameters = *request.parameters;
  // For the input {"_tarsk_reference_mode":7,"seed":1} the 7 is overwritten in its place, seed is
  // kept, and the two missing keys are appended after it.
  parameters["_tarsk_reference_mode"] =
      providers::reference_image_mode_name(input.reference_image_mode);
  parameters["_tarsk_reference_format"] =
      providers::reference_image_format_name(input.reference_image_format);
  parameters["_tarsk_reference_param"] = input.reference_image_param_name;
  request.model = input.model_id;
  request.prompt = std::string(base::unicode::trim_white_space(input.prompt));
  request.size = input.size;
  request.quality = input.quality;
  request.output_format = input.output_format;
  request.background = input.background;
  request.output_compression = input.output_compression;
  request.n = input.n;
  request.operation = operation;
  request.images = std::move(images);
  request.mask = std::move(mask);
  return request;
}

providers::ImageRequest build_generate_request(const DrawingGenerateInput& input,
                                               ImageOperation operation,
                                               std::vector<providers::ReferenceImage> images) {
  return build_drawing_request(input, operation, std::move(images), std::nullopt);
}

// Takes the image count separately from request.images, because a start checks its request before
// the reference images are loaded. The target must hold an adapter, which the last step calls.
std::optional<std::string> check_image_request(const ResolvedImageTarget& target,
                                               const providers::ImageRequest& request,
                                               std::size_t image_count) {
  const auto& descriptor = target.descriptor;
  // Compared exactly: a request for " m" does not match the target "m".
  if (request.model != target.model_id) {
    return "Image request model " + request.model + " does not match resolved target " +
           target.model_id;
  }
  if (std::find(descriptor.operations.begin(), descriptor.operations.end(), request.operation) ==
      descriptor.operations.end()) {
    return "Image model " + target.model_id + " does not support operation " +
           std::string(providers::image_operation_display_name(request.operation));
  }
  // The model can allow less than validate_drawing_input does: n = 5 passes the general limit of
  // 10 but is refused here when max_batch_size is 4.
  if (request.n < 1 || request.n > descriptor.max_batch_size) {
    return "Image model " + target.model_id + " field n has value " + std::to_string(request.n) +
           "; allowed range is 1..=" + std::to_string(descriptor.max_batch_size);
  }
  if (image_count > descriptor.max_reference_images) {
    return "Image model " + target.model_id + " field reference_images has value " +
           std::to_string(image_count) +
           "; allowed range is 0..=" + std::to_string(descriptor.max_reference_images);
  }
  if (auto valid = target.adapter->validate(request, image_count, target.config); !valid) {
    return valid.error().display();
  }
  return std::nullopt;
}

// The answer holds just as long as the rows stay put, which is why record_drawing_generation calls
// this with the stored-file lock held and inserts before letting go.
std::optional<std::string> verify_drawing_references(
    base::sqlite::Connection& conn, const std::vector<std::string>& stored_file_ids,
    const std::vector<std::string>& image_ids, const std::optional<std::string>& parent_id,
    const std::optional<std::string>& mask_file_id) {
  for (const std::string& id : stored_file_ids) {
    if (auto problem = check_stored_file_exists(conn, id, "StoredFile " + id + " not found")) {
      return problem;
    }
  }
  if (mask_file_id) {
    if (auto problem = check_stored_file_exists(conn, *mask_file_id,
                                                "StoredFile " + *mask_file_id + " not found")) {
      return problem;
    }
  }
  // Needs two lookups per id: the image row, then the file row it points to. The second message
  // names both ids, because the caller passed just the image id.
  for (const std::string& id : image_ids) {
    auto image = core::find_drawing_image(conn, id);
    if (!image) {
      if (image.error().kind() == core::CoreError::Kind::NotFound) {
        return "DrawingImage " + id + " not found";
      }
      return database_text(image.error());
    }
    if (auto problem =
            check_stored_file_exists(conn, image->stored_file_id,
                                     "StoredFile " + image->stored_file_id +
                                         " referenced by drawing image " + id + " not found")) {
      return problem;
    }
  }
  if (parent_id) {
    auto parent = core::entity::find_by_id<core::DrawingGenerationRow>(conn, *parent_id);
    // The outer result reports a failed read, the inner optional an absent row, so both have to be
    // tested before the parent counts as found.
    if (!parent) return database_text(parent.error());
    if (!*parent) return "DrawingGeneration " + *parent_id + " not found";
  }
  return std::nullopt;
}

std::expected<core::DrawingGeneration, std::string> record_drawing_generation(
    const core::DbPool& db, core::NewDrawingGeneration values, const ResolvedImageTarget& target,
    const std::vector<std::string>& reference_file_ids,
    const std::vector<std::string>& source_image_ids) {
  auto lease = db.acquire();
  if (!lease) return std::unexpected(lease.error().display());
  base::sqlite::Connection& conn = **lease;
  // Held until the function returns, so the reference checks and the insert form one step for
  // other holders of this lock. Taking the connection first means that waiting for the pool does
  // not block them.
  const auto lock = core::acquire_stored_file_lock();
  if (auto problem = verify_drawing_references(conn, reference_file_ids, source_image_ids,
                                               values.parent_generation_id, values.mask_file_id)) {
    return std::unexpected(std::move(*problem));
  }
  // The stored snapshot includes endpoints filled in by apply_drawing_api_paths, provided that ran
  // on this target before.
  values.adapter_config_snapshot = serialize_adapter_config_snapshot(target.config);
  // A configured timeout of 30 seconds still gives a deadline 60 seconds from now, through the
  // clamp.
  values.deadline_at = base::time::now_unix_seconds() + clamped_timeout(target.config.timeout_secs);
  auto inserted = core::insert_drawing_generation(conn, values);
  if (!inserted) return std::unexpected(inserted.error().display());
  base::log::info(core::kDrawingLogTarget, "{}",
                  base::log::log_line("Created drawing generation",
                                      {{"generation_id", inserted->id},
                                       {"provider_id", values.provider_id},
                                       {"model_id", values.model_id},
                                       {"adapter_id", values.adapter_id.value_or("")},
                                       {"action", values.action}}));
  return std::move(*inserted);
}

std::expected<ResolvedImageTarget, std::string> prepare_drawing_target(
    const AppState& state, const DrawingInputFields& input, ImageOperation operation) {
  // Runs before the resolution, so malformed input is refused without looking up the provider or
  // model.
  if (auto problem = validate_drawing_input(input.prompt, input.model_id, input.output_format,
                                            input.n, input.reference_file_ids.size())) {
    return std::unexpected(std::move(*problem));
  }
  auto target = resolve_new_drawing_adapter(state, input.provider_id, input.model_id, operation);
  if (!target) return std::unexpected(std::move(target).error());
  apply_drawing_api_paths(*target, input.generation_api_path, input.edit_api_path);
  return target;
}

// Leaves the snapshot and the deadline unset for record_drawing_generation. The key id comes from
// the resolved target, and the adapter is dereferenced, so the target must be resolved already.
core::NewDrawingGeneration drawing_row_values(const DrawingInputFields& input,
                                              const ResolvedImageTarget& target, std::string action,
                                              std::string parameters_json) {
  core::NewDrawingGeneration values;
  values.parameters_json = std::move(parameters_json);
  values.reference_file_ids_json = id_list_json(input.reference_file_ids);
  values.source_image_ids_json = "[]";
  values.provider_id = input.provider_id;
  values.key_id = target.key_id;
  values.model_id = input.model_id;
  values.action = std::move(action);
  values.prompt = std::string(base::unicode::trim_white_space(input.prompt));
  values.adapter_id = std::string(target.adapter->adapter_id());
  return values;
}

// The context and the task are captured by value, as this function returns before the work is
// done. The event sink and the runner's environment are held by pointer and must outlive the
// thread.
void spawn_drawing_task(DrawingJobRunner& runner, const AppState& state,
                        platform::EventSink* events,
                        std::function<void(const DrawingJobContext& ctx)> task,
                        std::string job_id) {
  DrawingJobContext context{state.db, events, &runner.environment(), {}};
  runner.spawn(
      [context, task = std::move(task)](std::stop_token stop) mutable {
        // The stop token exists once the runner calls the lambda, so it is filled in here; the
        // lambda is mutable for that write.
        context.stop = stop;
        task(context);
      },
      std::move(job_id));
}

std::expected<core::DrawingGeneration, std::string> start_generate_job(const AppState& state,
                                                                       DrawingJobRunner& runner,
                                                                       platform::EventSink* events,
                                                                       DrawingGenerateInput input) {
  // References alone switch the operation: one file id gives Edit and "reference_generate", none
  // gives Generate and "generate".
  const bool has_references = !input.reference_file_ids.empty();
  const ImageOperation operation = has_references ? ImageOperation::Edit : ImageOperation::Generate;
  auto target = prepare_drawing_target(state, input, operation);
  if (!target) return std::unexpected(std::move(target).error());
  {
    // A trial request without images, dropped at the end of the block. The real reference count is
    // passed beside it, so a model limit refuses the start before a row is written.
    const auto request = build_generate_request(input, operation, {});
    if (auto problem = check_image_request(*target, request, input.reference_file_ids.size())) {
      return std::unexpected(std::move(*problem));
    }
  }

  // Must come before the input is moved into the job, because both the columns and the JSON text
  // are read from it.
  core::NewDrawingGeneration values =
      drawing_row_values(input, *target, has_references ? "reference_generate" : "generate",
                         drawing_input_json_text(input));
  auto generation =
      record_drawing_generation(state.db, std::move(values), *target, input.reference_file_ids, {});
  if (!generation) return std::unexpected(std::move(generation).error());

  // Copied before the record is moved into the job below; the copy supplies both the job id and
  // the returned answer.
  core::DrawingGeneration answer = *generation;
  spawn_drawing_task(
      runner, state, events,
      [job = DrawingGenerateJob{std::move(input), has_references, std::move(*generation),
                                std::move(*target)}](const DrawingJobContext& ctx) mutable {
        drawing_generation_task(ctx, std::move(job));
      },
      answer.id);
  return answer;
}

}  // namespace tarsk::app
