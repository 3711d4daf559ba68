#pragma once

// The drawing history as the interface sees it: one job with its images and
// the files and images it refers to, and one generated image.
//
// Statuses: "running" (from the insert until one terminal status reaches the
// row), "succeeded", "failed", "cancelled"; "stopped" is never written here
// and is read like "cancelled". Actions: "generate", "reference_generate",
// "edit", "mask_edit".

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/stored_file.hpp"

namespace tarsk::core {

inline constexpr std::string_view kDrawingStatusRunning = "running";
inline constexpr std::string_view kDrawingStatusSucceeded = "succeeded";
inline constexpr std::string_view kDrawingStatusFailed = "failed";
inline constexpr std::string_view kDrawingStatusCancelled = "cancelled";
inline constexpr std::string_view kDrawingStatusStopped = "stopped";

// The event that carries a job's record after it changed.
inline constexpr std::string_view kDrawingGenerationUpdatedEvent = "drawing-generation-updated";

// Whether a task that finds `status` must stop without writing anything.
inline bool drawing_status_ends_task(std::string_view status) {
  return status == kDrawingStatusCancelled || status == kDrawingStatusStopped;
}

// One row of `drawing_images`.
struct DrawingImage {
  std::string id;
  std::string generation_id;
  std::string stored_file_id;
  std::string storage_path;
  std::string mime_type;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::string> revised_prompt;
  std::int64_t created_at = 0;

  bool operator==(const DrawingImage&) const = default;
};

// One job: the 27 columns of `drawing_generations` in their order, then the
// four relations. The list columns and the JSON columns stay texts.
struct DrawingGeneration {
  std::string id;
  std::optional<std::string> parent_generation_id;
  std::string provider_id;
  std::string key_id;
  std::string model_id;
  std::string api_kind;
  std::string action;
  std::string prompt;
  std::string parameters_json;
  std::string reference_file_ids_json;
  std::string source_image_ids_json;
  std::optional<std::string> mask_file_id;
  std::string status;
  std::optional<std::string> error_message;
  std::optional<std::string> response_id;
  std::optional<std::string> usage_json;
  std::optional<std::string> adapter_id;
  std::optional<std::string> adapter_config_snapshot;
  std::optional<std::string> remote_task_id;
  std::optional<std::string> remote_status;
  std::optional<std::string> opaque_state_json;
  std::int32_t poll_count = 0;          // NULL reads as 0
  std::int32_t consecutive_errors = 0;  // NULL reads as 0
  std::optional<std::int64_t> last_polled_at;
  std::optional<std::int64_t> deadline_at;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;
  // This job's images, ascending `created_at`.
  std::vector<DrawingImage> images;
  // One entry per id of `reference_file_ids_json`, in its order.
  std::vector<StoredFile> reference_files;
  // One entry per id of `source_image_ids_json` (images of any job).
  std::vector<DrawingImage> source_images;
  std::optional<StoredFile> mask_file;

  bool operator==(const DrawingGeneration&) const = default;
};

// The nine keys of an image, in column order.
nlohmann::ordered_json drawing_image_to_json(const DrawingImage& image);
// The 31 keys of a job, every one always present (null where absent). The
// payload of kDrawingGenerationUpdatedEvent and the answer of every command
// that returns a job.
nlohmann::ordered_json drawing_generation_to_json(const DrawingGeneration& generation);

}  // namespace tarsk::core
