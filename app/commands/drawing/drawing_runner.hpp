#pragma once

// The life of a drawing job after its start: the input images loaded from
// stored files, one submission to the image adapter, then either the images
// stored at once or the remote task recorded and polled with back-off until
// it ends, and finally a failure written (unless the job was cancelled) and
// one `drawing-generation-updated` event with the stored record.
//
// The row is the only state a job shares: the task reads its status after
// the submission and twice per poll cycle and stops without writing when it
// finds "cancelled" or "stopped"; every write it makes holds
// `status = 'running'`.
//
// Each job runs on a thread of DrawingJobRunner, so a job waiting on a remote
// task holds no command worker. Sleeps and HTTP exchanges end when the
// thread's stop is requested (at exit); a job whose stop was requested
// writes nothing more, leaving its row "running" for the next start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app/commands/drawing/drawing_adapter_resolution.hpp"
#include "app/commands/drawing/drawing_inputs.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/drawing_generation.hpp"
#include "core/types/stored_file.hpp"
#include "providers/image_adapters/records.hpp"

namespace tarsk::platform {
class EventSink;
}

namespace tarsk::app {

// A remote task as the job keeps it.
struct DrawingRemoteTask {
  std::string task_id;
  std::optional<std::string> status;             // the service's own word
  std::optional<std::string> opaque_state_json;  // compact JSON text
};

// A remote task the service reports as failed, with its message.
struct DrawingRemoteFailure {
  std::string message;
};

// What one poll gives back.
using DrawingPollAnswer = std::variant<providers::ImageResult::Completed,
                                       providers::ImageResult::Pending, DrawingRemoteFailure>;

// What a job reaches outside its row: the clock, sleeps, the adapter and the
// documents root. The defaults are the real ones; tests script them.
struct DrawingJobEnvironment {
  // Unix seconds.
  std::function<std::int64_t()> now;
  // Waits `seconds`; false when `stop` was requested before the end.
  std::function<bool(std::int64_t seconds, const std::stop_token& stop)> sleep;
  // ImageAdapter::generate (target.context.stop is the job's stop).
  std::function<core::Result<providers::ImageResult>(const ResolvedImageTarget& target,
                                                     providers::ImageRequest request)>
      submit;
  // ImageAdapter::poll (whose failed remote tasks are errors: it never
  // answers DrawingRemoteFailure).
  std::function<core::Result<DrawingPollAnswer>(const ResolvedImageTarget& target,
                                                const DrawingRemoteTask& task)>
      poll;
  std::function<core::Result<std::filesystem::path>()> documents_root;
};

DrawingJobEnvironment default_drawing_job_environment();

// The threads of the drawing jobs (a state record of the shell).
class DrawingJobRunner {
 public:
  explicit DrawingJobRunner(DrawingJobEnvironment environment = default_drawing_job_environment());
  DrawingJobRunner(const DrawingJobRunner&) = delete;
  DrawingJobRunner& operator=(const DrawingJobRunner&) = delete;
  // Requests every job's stop and joins it.
  ~DrawingJobRunner();

  const DrawingJobEnvironment& environment() const { return environment_; }
  // Starts `task` on a thread of its own; finished threads are joined first.
  // `job_id` (the generation's id; empty for work of no one job) is what
  // `request_stop` finds it by.
  void spawn(std::function<void(std::stop_token)> task, std::string job_id = {});
  // Requests the stop of the job `job_id` while it runs (its cancel): its
  // transfers end at once.
  void request_stop(std::string_view job_id);
  // Requests the stop of every running job without waiting (at exit).
  void request_stop_all();
  // Waits until every job has returned (tests).
  void join_all_for_testing();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
    std::string job_id;
  };
  DrawingJobEnvironment environment_;
  std::mutex mutex_;
  std::list<Entry> entries_;
};

// What one job's steps share.
struct DrawingJobContext {
  core::DbPool db;
  platform::EventSink* events = nullptr;  // null: nothing is emitted
  const DrawingJobEnvironment* environment = nullptr;
  std::stop_token stop;
};

// The result of a run or a poll loop: the record it ended with, or the text
// the job fails with.
using DrawingJobOutcome = std::expected<core::DrawingGeneration, std::string>;

// The largest image a job takes in (references, sources, masks, uploads):
// 50 MiB, exactly that many bytes allowed.
inline constexpr std::size_t kMaxDrawingImageBytes = 52'428'800;

// The check of an image loaded or uploaded for a job, first failure wins:
// "Image must be smaller than 50MB" (over 52,428,800 bytes), "Only PNG,
// JPEG, and WebP images are supported" (the declared type exactly
// image/png, image/jpg, image/jpeg or image/webp), "Invalid image: {why}"
// (unrecognised or not decoding in full).
std::optional<std::string> validate_reference_image(std::string_view bytes,
                                                    std::string_view mime_type);

// A stored file as an input image: its bytes (through the stored-path
// checks), original name and MIME type, checked by validate_reference_image.
std::expected<providers::ReferenceImage, std::string> read_input_image(
    const core::StoredFile& file, const std::filesystem::path& documents_root);
// By id; a missing row is "Not found: StoredFile {id}".
std::expected<providers::ReferenceImage, std::string> load_input_image(const DrawingJobContext& ctx,
                                                                       std::string_view file_id);
// In order; the first failure ends the load.
std::expected<std::vector<providers::ReferenceImage>, std::string> load_input_images(
    const DrawingJobContext& ctx, const std::vector<std::string>& file_ids);

// The text with the provider's whole custom-headers text replaced by
// "[redacted_headers]" and then each non-empty header value by "[REDACTED]".
std::string redact_custom_headers(std::string_view text, const core::ProviderConfig& provider);

// One submission and what follows it (the images stored, or the remote task
// recorded and polled).
DrawingJobOutcome run_drawing_generation(const DrawingJobContext& ctx,
                                         const core::DrawingGeneration& generation,
                                         ResolvedImageTarget target,
                                         providers::ImageRequest request,
                                         std::string_view output_format);

// Polls `task` until it ends, from the record's counters and deadline.
DrawingJobOutcome poll_drawing_generation(const DrawingJobContext& ctx,
                                          const core::DrawingGeneration& generation,
                                          const ResolvedImageTarget& target,
                                          std::string_view output_format, DrawingRemoteTask task);

// The row's poll state after a poll; nothing or the error's display text.
std::optional<std::string> save_drawing_poll_state(const DrawingJobContext& ctx,
                                                   std::string_view generation_id,
                                                   const DrawingRemoteTask& task,
                                                   std::int32_t poll_count,
                                                   std::int32_t consecutive_errors);

// The end of a job: a failure written unless the row was cancelled or
// stopped, then one event with the stored record. Does nothing once the
// job's stop was requested.
void finish_drawing_generation(const DrawingJobContext& ctx, const DrawingJobOutcome& outcome,
                               std::string_view generation_id);

// What a generate job's task receives.
struct DrawingGenerateJob {
  DrawingGenerateInput input;
  bool has_references = false;
  core::DrawingGeneration generation;
  ResolvedImageTarget target;
};

// The whole task of a generate job.
void drawing_generation_task(const DrawingJobContext& ctx, DrawingGenerateJob job);

}  // namespace tarsk::app
