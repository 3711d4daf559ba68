/*
 * Carries a drawing job from its input images to the event that announces its end.
 * drawing_generation_task builds the request, run_drawing_generation submits it, and a pending
 * answer goes on to poll_drawing_generation. The record or failure text comes back as a
 * DrawingJobOutcome, which finish_drawing_generation turns into the final row and event. A job
 * learns of a cancel from its database row or its stop token, so the token is tested after each
 * wait, and the row after the submission and around each sleep. DrawingJobRunner keeps the threads
 * in a list under a mutex and joins them outside it.
 */
#include "app/commands/drawing/drawing_runner.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>

#include "app/commands/drawing/drawing_jobs.hpp"
#include "base/image/image.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/redact.hpp"
#include "base/time.hpp"
#include "core/repo/drawing/drawing_persistence.hpp"
#include "core/repo/drawing/drawing_repo.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_paths.hpp"
#include "platform/event_sink.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {
namespace {

using core::DrawingGeneration;

constexpr std::int32_t kMaxConsecutivePollErrors = 4;  // one more fails the job
constexpr std::int64_t kDefaultJobWaitSeconds = 3600;
// Ends a step whose job was asked to stop; finish ignores it.
constexpr std::string_view kJobStopped = "The drawing job was stopped";

// The predicate is constantly false and nobody notifies, so the wait ends only by timeout or by
// the stop token, which condition_variable_any watches itself. The mutex is local because it
// protects no data; the wait merely needs one.
bool sleep_on_stop_token(std::int64_t seconds, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, std::chrono::seconds(seconds), [] { return false; });
  return !stop.stop_requested();
}

// A null state becomes no value, so the row does not end up holding the JSON text "null" as if the
// service had given a state.
std::optional<std::string> opaque_text(const base::json::JsonBox& state) {
  if (state->is_null()) return std::nullopt;
  return base::json::compact(*state);
}

DrawingRemoteTask remote_task_of(const providers::ImageResult::Pending& pending) {
  return DrawingRemoteTask{pending.task_id, pending.status, opaque_text(pending.opaque_state)};
}

// Takes the answer by rvalue so that image bytes, which can run to many megabytes, are moved and
// not copied.
core::DrawingOutput output_of(providers::ImageResult::Completed&& completed) {
  core::DrawingOutput output;
  for (auto& image : completed.images) {
    output.images.push_back(core::DrawingOutputImage{
        std::move(image.data), std::move(image.mime_type), std::move(image.revised_prompt)});
  }
  output.response_id = std::move(completed.response_id);
  output.usage_json = std::move(completed.usage_json);
  return output;
}

std::string_view shown_status(const DrawingRemoteTask& task) {
  return task.status ? std::string_view(*task.status) : std::string_view("pending");
}

// The record now in the row, or the read's display text.
DrawingJobOutcome read_generation(const DrawingJobContext& ctx, std::string_view id) {
  // The lease ends with this function, so a job holds no pooled connection while it sleeps or
  // waits for the service.
  auto lease = ctx.db.acquire();
  if (!lease) return std::unexpected(lease.error().display());
  auto generation = core::get_drawing_generation(**lease, id);
  if (!generation) return std::unexpected(generation.error().display());
  return std::move(*generation);
}

DrawingJobOutcome persist_images(const DrawingJobContext& ctx, const DrawingGeneration& generation,
                                 providers::ImageResult::Completed&& completed,
                                 std::string_view output_format) {
  // Last look at the stop before files and rows are written. After this point the job goes through
  // with storing its images.
  if (ctx.stop.stop_requested()) return std::unexpected(std::string(kJobStopped));
  auto root = ctx.environment->documents_root();
  if (!root) return std::unexpected(root.error().display());
  auto lease = ctx.db.acquire();
  if (!lease) return std::unexpected(lease.error().display());
  return core::persist_drawing_images(**lease, generation, output_of(std::move(completed)), *root,
                                      output_format);
}

// The needle must not be empty: find would match at the same place for ever. The search resumes
// after each match in the original text, so an inserted replacement is not searched again.
// Replacing "ab" by "x" in "abcab" gives "xcx".
std::string replace_every(std::string_view text, std::string_view needle,
                          std::string_view replacement) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(needle, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(replacement);
    start = at + needle.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

// ---- environment and threads

DrawingJobEnvironment default_drawing_job_environment() {
  DrawingJobEnvironment env;
  env.now = [] { return base::time::now_unix_seconds(); };
  env.sleep = sleep_on_stop_token;
  env.submit = [](const ResolvedImageTarget& target, providers::ImageRequest request) {
    return target.adapter->generate(target.context, std::move(request), target.config);
  };
  env.poll = [](const ResolvedImageTarget& target,
                const DrawingRemoteTask& task) -> core::Result<DrawingPollAnswer> {
    auto answer = target.adapter->poll(target.context, task.task_id, target.config);
    if (!answer) return std::unexpected(std::move(answer).error());
    // The adapter's answer has its own variant type. Visiting it moves whichever alternative it
    // holds into the wider DrawingPollAnswer, which can also carry a remote failure.
    return std::visit([](auto&& outcome) { return DrawingPollAnswer(std::move(outcome)); },
                      std::move(answer->outcome));
  };
  env.documents_root = [] { return core::documents_root(); };
  return env;
}

DrawingJobRunner::DrawingJobRunner(DrawingJobEnvironment environment)
    : environment_(std::move(environment)) {}

DrawingJobRunner::~DrawingJobRunner() {
  std::list<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  // All stops are requested before the first join. Left to the jthread destructors, each job would
  // be told to stop only once the one before it had ended, and the waits would add up.
  for (auto& entry : entries) entry.thread.request_stop();
  entries.clear();  // joins
}

void DrawingJobRunner::spawn(std::function<void(std::stop_token)> task, std::string job_id) {
  std::list<Entry> finished;
  {
    std::lock_guard lock(mutex_);
    // Splicing moves a finished entry to the local list without touching its thread. The successor
    // is taken first because the spliced iterator then belongs to the other list.
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), entries_, it);
      it = next;
    }
    // The flag is shared by the entry and its thread, so it stays valid for whichever of the two
    // lets go of it last.
    auto done = std::make_shared<std::atomic<bool>>(false);
    entries_.push_back(
        Entry{done, std::jthread([task = std::move(task), done](std::stop_token stop) {
                // An exception leaving a thread function ends the whole program, so it is logged
                // here instead. The flag is set after both handlers, which lets a failed job be
                // collected like any other.
                try {
                  task(stop);
                } catch (const std::exception& e) {
                  base::log::error(core::kDrawingLogTarget, "Drawing job failed: {}", e.what());
                } catch (...) {
                  base::log::error(core::kDrawingLogTarget, "Drawing job failed");
                }
                done->store(true);
              }),
              std::move(job_id)});
  }
  // These threads have already set their flag, so the joins are short. Doing them outside the lock
  // keeps request_stop from waiting on them.
  finished.clear();  // joins the finished threads, outside the lock
}

void DrawingJobRunner::request_stop(std::string_view job_id) {
  // Work spawned without an id has an empty one. Without this return, an empty argument would stop
  // all such work together.
  if (job_id.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_)
    if (entry.job_id == job_id) entry.thread.request_stop();
}

void DrawingJobRunner::request_stop_all() {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) entry.thread.request_stop();
}

void DrawingJobRunner::join_all_for_testing() {
  std::list<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (auto& entry : entries) {
    // Joins without requesting a stop, so each job runs to its own end. The entries have left the
    // list by then, and request_stop no longer finds them.
    if (entry.thread.joinable()) entry.thread.join();
  }
}

// ---- loading images

std::optional<std::string> validate_reference_image(std::string_view bytes,
                                                    std::string_view mime_type) {
  // The size is tested first so that an oversized image is turned down before any decoding.
  // Exactly 52,428,800 bytes still pass.
  if (bytes.size() > kMaxDrawingImageBytes) return "Image must be smaller than 50MB";
  if (mime_type != "image/png" && mime_type != "image/jpg" && mime_type != "image/jpeg" &&
      mime_type != "image/webp") {
    return "Only PNG, JPEG, and WebP images are supported";
  }
  const auto kind = base::image::detect_image_kind(bytes);
  // The format is read from the bytes and is not compared with the declared type: a PNG declared
  // as image/jpeg passes, while a GIF declared as image/png does not.
  if (!kind) return "Invalid image: " + std::string(base::image::kUnknownImageFormat);
  // Only PNG, JPEG and WebP are read here.
  if (*kind != base::image::ImageKind::Png && *kind != base::image::ImageKind::Jpeg &&
      *kind != base::image::ImageKind::WebP) {
    return "Invalid image: the image format " + std::string(base::image::image_kind_name(*kind)) +
           " is not supported";
  }
  // Recognising the format says nothing about the rest of the data, so a full decode is tried to
  // catch truncated or damaged images. The decoded pixels are dropped; the job sends the original
  // bytes.
  if (auto decoded = base::image::decode_image(bytes); !decoded) {
    return "Invalid image: " + decoded.error();
  }
  return std::nullopt;
}

std::expected<providers::ReferenceImage, std::string> read_input_image(
    const core::StoredFile& file, const std::filesystem::path& documents_root) {
  auto bytes = core::read_stored_file_bytes(documents_root, file.storage_path);
  if (!bytes) return std::unexpected(bytes.error().display());
  if (auto problem = validate_reference_image(*bytes, file.mime_type)) {
    return std::unexpected(std::move(*problem));
  }
  return providers::ReferenceImage{std::move(*bytes), file.original_name, file.mime_type};
}

std::expected<providers::ReferenceImage, std::string> load_input_image(const DrawingJobContext& ctx,
                                                                       std::string_view file_id) {
  // The lambda gives the connection back before the file is read and decoded, which can take far
  // longer than the query.
  core::Result<core::StoredFile> file = [&]() -> core::Result<core::StoredFile> {
    auto lease = ctx.db.acquire();
    if (!lease) return std::unexpected(lease.error());
    return core::get_stored_file(**lease, file_id);
  }();
  if (!file) return std::unexpected(file.error().display());
  auto root = ctx.environment->documents_root();
  if (!root) return std::unexpected(root.error().display());
  return read_input_image(*file, *root);
}

std::expected<std::vector<providers::ReferenceImage>, std::string> load_input_images(
    const DrawingJobContext& ctx, const std::vector<std::string>& file_ids) {
  std::vector<providers::ReferenceImage> images;
  for (const std::string& id : file_ids) {
    auto image = load_input_image(ctx, id);
    if (!image) return std::unexpected(std::move(image).error());
    images.push_back(std::move(*image));
  }
  return images;
}

// ---- redaction

std::string redact_custom_headers(std::string_view text, const core::ProviderConfig& provider) {
  if (!provider.custom_headers || provider.custom_headers->empty()) return std::string(text);
  // The whole text goes first, since replacing single values would change it and it would no
  // longer match. With the headers {"T":"abc"}, the message "sent {"T":"abc"}, got abc" becomes
  // "sent [redacted_headers], got [REDACTED]".
  std::string out = replace_every(text, *provider.custom_headers, "[redacted_headers]");
  auto headers = providers::parse_custom_headers(provider.custom_headers);
  // Header text that does not parse gives no separate values to look for, so the replacement above
  // stands alone.
  if (!headers || !*headers) return out;
  for (const auto& [name, value] : **headers) out = base::redact_secret(out, value);
  return out;
}

// ---- the run

DrawingJobOutcome run_drawing_generation(const DrawingJobContext& ctx,
                                         const DrawingGeneration& generation,
                                         ResolvedImageTarget target,
                                         providers::ImageRequest request,
                                         std::string_view output_format) {
  // These three settings override what the input asked for, and they are set before
  // check_image_request so that the check sees the request as it will be sent.
  if (target.provider.provider_type == core::ProviderType::openai) {
    base::json::Json& parameters = *request.parameters;
    parameters["_tarsk_reference_mode"] = "base64";
    parameters["_tarsk_reference_format"] = "object";
    parameters["_tarsk_reference_param"] = "images";
  }
  if (auto problem = check_image_request(target, request, request.images.size())) {
    return std::unexpected(std::move(*problem));
  }
  // Hands the job's stop to the adapter, which lets a running transfer be ended from outside.
  target.context.stop = ctx.stop;
  auto answer = ctx.environment->submit(target, std::move(request));
  // An interrupted transfer can come back as an ordinary error, so the stop is tested before the
  // answer is looked at.
  if (ctx.stop.stop_requested()) return std::unexpected(std::string(kJobStopped));

  auto current = read_generation(ctx, generation.id);
  if (!current) return current;
  // The row is read before the answer is used: a job cancelled during the submission ends with its
  // cancelled record, whether the service sent images or an error.
  if (core::drawing_status_ends_task(current->status)) return current;
  if (!answer)
    return std::unexpected(redact_custom_headers(answer.error().display(), target.provider));

  if (auto* completed = std::get_if<providers::ImageResult::Completed>(&answer->outcome)) {
    return persist_images(ctx, generation, std::move(*completed), output_format);
  }
  const DrawingRemoteTask task =
      remote_task_of(std::get<providers::ImageResult::Pending>(answer->outcome));
  base::log::info(core::kDrawingLogTarget, "{}",
                  base::log::log_line(
                      "Drawing generation is pending remotely",
                      {{"generation_id", generation.id}, {"remote_status", shown_status(task)}}));
  {
    // The remote task is recorded before the first poll, so its id is already in the row if the
    // program ends while the task is pending. The braces release the connection before the long
    // poll loop.
    auto lease = ctx.db.acquire();
    if (!lease) return std::unexpected(lease.error().display());
    auto recorded = core::record_drawing_remote_task(
        **lease, generation.id, task.task_id,
        core::DrawingRemoteState{task.status, task.opaque_state_json});
    if (!recorded) return std::unexpected(recorded.error().display());
  }
  return poll_drawing_generation(ctx, generation, target, output_format, task);
}

// ---- the poll loop

DrawingJobOutcome poll_drawing_generation(const DrawingJobContext& ctx,
                                          const DrawingGeneration& generation,
                                          const ResolvedImageTarget& target,
                                          std::string_view output_format, DrawingRemoteTask task) {
  const DrawingJobEnvironment& env = *ctx.environment;
  // A record without a deadline gets an hour from now. The counters below also start from the
  // record, so a job taken up again goes on counting where it stood.
  const std::int64_t deadline = generation.deadline_at.value_or(env.now() + kDefaultJobWaitSeconds);
  std::int32_t poll_count = generation.poll_count;
  std::int32_t consecutive_errors = generation.consecutive_errors;
  // The upper limit is applied while the value is still unsigned, so a huge setting cannot turn
  // negative in the cast. An interval of 0 becomes 1 second and 100 becomes 30.
  const std::int64_t base_delay = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::min<std::uint64_t>(target.config.poll_interval_secs, 30)), 1,
      30);
  ResolvedImageTarget polling = target;
  polling.context.stop = ctx.stop;

  while (true) {
    // The deadline is tested only here, so a cycle that has begun still sleeps and polls. With 31
    // seconds left and a delay of 30, polls happen at 30 and at 60 seconds before the job times
    // out.
    if (env.now() >= deadline) return std::unexpected(std::string("Image generation timed out"));
    {
      auto current = read_generation(ctx, generation.id);
      if (!current) return current;
      if (core::drawing_status_ends_task(current->status)) return current;
    }
    std::int64_t delay = base_delay;
    if (consecutive_errors > 0) {
      // Doubles the delay for each error in a row, up to 30 seconds. A base of 3 gives 6, 12 and
      // 24, then 48 cut to 30. Capping the shift at 4 keeps the product small whatever count the
      // record held.
      delay = std::min<std::int64_t>(base_delay << std::min(consecutive_errors, 4), 30);
    }
    if (!env.sleep(delay, ctx.stop)) return std::unexpected(std::string(kJobStopped));
    {
      // Read again because the row may have been cancelled during the sleep; otherwise one more
      // request would go out for a task nobody wants.
      auto current = read_generation(ctx, generation.id);
      if (!current) return current;
      if (core::drawing_status_ends_task(current->status)) return current;
    }
    ++poll_count;
    auto answer = env.poll(polling, task);
    // Tested before the error branch, so a poll cut short by the stop is not counted or saved as a
    // failure of the service.
    if (ctx.stop.stop_requested()) return std::unexpected(std::string(kJobStopped));
    if (!answer) {
      ++consecutive_errors;
      // Saved before the limit is tested, so the error that fails the job is also counted in the
      // row. The task still holds the last status the service gave.
      if (auto failed =
              save_drawing_poll_state(ctx, generation.id, task, poll_count, consecutive_errors)) {
        return std::unexpected(std::move(*failed));
      }
      if (consecutive_errors > kMaxConsecutivePollErrors) {
        // The service may echo a custom header carrying a token: redacted
        // like a submission error before it is stored and announced.
        return std::unexpected(redact_custom_headers(
            "Image polling failed after 5 attempts: " + answer.error().display(), target.provider));
      }
      continue;
    }
    if (auto* pending = std::get_if<providers::ImageResult::Pending>(&*answer)) {
      consecutive_errors = 0;
      task = remote_task_of(*pending);
      if (auto failed =
              save_drawing_poll_state(ctx, generation.id, task, poll_count, consecutive_errors)) {
        return std::unexpected(std::move(*failed));
      }
      continue;
    }
    if (auto* failed = std::get_if<DrawingRemoteFailure>(&*answer)) {
      return std::unexpected(std::move(failed->message));
    }
    // Only finished images are left at this point. This poll's count is not saved, so the row
    // keeps the counters of the poll before it.
    return persist_images(ctx, generation,
                          std::move(std::get<providers::ImageResult::Completed>(*answer)),
                          output_format);
  }
}

std::optional<std::string> save_drawing_poll_state(const DrawingJobContext& ctx,
                                                   std::string_view generation_id,
                                                   const DrawingRemoteTask& task,
                                                   std::int32_t poll_count,
                                                   std::int32_t consecutive_errors) {
  // Logged before the write, so the line shows what the job meant to save even when no connection
  // can be had.
  base::log::debug(core::kDrawingLogTarget, "{}",
                   base::log::log_line("Updated drawing generation polling state",
                                       {{"generation_id", generation_id},
                                        {"remote_status", shown_status(task)},
                                        {"poll_count", poll_count},
                                        {"consecutive_errors", consecutive_errors}}));
  auto lease = ctx.db.acquire();
  if (!lease) return lease.error().display();
  auto saved = core::update_drawing_poll_state(
      **lease, generation_id, core::DrawingRemoteState{task.status, task.opaque_state_json},
      poll_count, consecutive_errors, ctx.environment->now());
  if (!saved) return saved.error().display();
  return std::nullopt;
}

// ---- the finish

void finish_drawing_generation(const DrawingJobContext& ctx, const DrawingJobOutcome& outcome,
                               std::string_view generation_id) {
  if (ctx.stop.stop_requested()) {
    // A cancel stops the job's transfers at once; the job still ends as it
    // does when it finds the cancelled status by itself, with its event. A
    // stop at exit leaves it running for the next start.
    auto current = read_generation(ctx, generation_id);
    if (!current || !core::drawing_status_ends_task(current->status)) return;
  } else if (!outcome) {
    // The row is looked at again because a cancel may have arrived after the run's last check. A
    // row that has already ended keeps its status and its own error text.
    auto current = read_generation(ctx, generation_id);
    if (!current || !core::drawing_status_ends_task(current->status)) {
      if (auto lease = ctx.db.acquire()) {
        (void)core::mark_drawing_generation_failed(**lease, generation_id, outcome.error());
      }
    }
  }
  // The event is built from a fresh read, not from the outcome, so listeners get what the row
  // holds after the write above. A row deleted in the meantime leaves nothing to announce.
  auto stored = read_generation(ctx, generation_id);
  if (!stored) {
    base::log::warn(
        core::kDrawingLogTarget, "{}",
        base::log::log_line("Failed to emit drawing generation update",
                            {{"generation_id", generation_id}, {"error", stored.error()}}));
    return;
  }
  if (ctx.events) {
    ctx.events->emit(core::kDrawingGenerationUpdatedEvent,
                     core::drawing_generation_to_json(*stored));
  }
}

void drawing_generation_task(const DrawingJobContext& ctx, DrawingGenerateJob job) {
  const providers::ImageOperation operation =
      job.has_references ? providers::ImageOperation::Edit : providers::ImageOperation::Generate;
  // The lambda gathers the early returns into one outcome, so a failed image load reaches
  // finish_drawing_generation just as a failed submission does.
  DrawingJobOutcome outcome = [&]() -> DrawingJobOutcome {
    std::vector<providers::ReferenceImage> references;
    if (!job.input.reference_file_ids.empty()) {
      auto loaded = load_input_images(ctx, job.input.reference_file_ids);
      if (!loaded) return std::unexpected(std::move(loaded).error());
      references = std::move(*loaded);
    }
    auto request = build_generate_request(job.input, operation, std::move(references));
    // The target and the references are moved away, but job.generation is passed by reference and
    // stays whole, because its id is needed for the finish.
    return run_drawing_generation(ctx, job.generation, std::move(job.target), std::move(request),
                                  job.input.output_format);
  }();
  finish_drawing_generation(ctx, outcome, job.generation.id);
}

}  // namespace tarsk::app
