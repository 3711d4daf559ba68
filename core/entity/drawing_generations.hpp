/*
 * Maps the drawing_generations table to a record that holds a job from its request to its end. The
 * request fields are required, while most of what is learned later is optional, so a row can be
 * inserted early and filled in by updates. An update through entity.hpp writes just the marked
 * columns, so a change of state need not rewrite the prompt or the parameters.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One image-generation job: its request, its remote-task state and its
// outcome. Times are Unix seconds.
struct DrawingGenerationRow {
  std::string id;
  std::optional<std::string> parent_generation_id;
  std::string provider_id;
  std::string key_id;
  std::string model_id;
  std::string api_kind;  // "image_api"
  // "generate", "reference_generate", "edit" or "mask_edit".
  std::string action;
  std::string prompt;
  // This and the two lists below are plain text to the row: no JSON is parsed or checked when they
  // are read or written.
  std::string parameters_json;          // JSON object
  std::string reference_file_ids_json;  // JSON array of stored file ids
  std::string source_image_ids_json;    // JSON array of drawing image ids
  // None when no mask file is recorded; NULL in the table reads as none.
  std::optional<std::string> mask_file_id;
  // "running", then "succeeded", "failed" or "cancelled".
  std::string status;
  std::optional<std::string> error_message;
  std::optional<std::string> response_id;
  std::optional<std::string> usage_json;
  // From here to `deadline_at` each field may be NULL, so a job that keeps no remote state can
  // leave them all unset.
  std::optional<std::string> adapter_id;
  std::optional<std::string> adapter_config_snapshot;
  std::optional<std::string> remote_task_id;
  std::optional<std::string> remote_status;
  std::optional<std::string> opaque_state_json;
  // None and 0 are different states: NULL reads as none, a stored 0 as zero. The same holds for
  // the error counter below.
  std::optional<std::int32_t> poll_count;
  std::optional<std::int32_t> consecutive_errors;
  std::optional<std::int64_t> last_polled_at;
  // A point in time, not a duration: 1700000060 is one minute after a `created_at` of 1700000000.
  std::optional<std::int64_t> deadline_at;
  std::int64_t created_at = 0;
  // Optional where `created_at` is required, so a job without a recorded end is told apart by none
  // and not by a time of 0.
  std::optional<std::int64_t> completed_at;
};

// Ties the 27 members to their columns. Results are decoded by column name, so the physical order
// of columns in the table does not matter, but a misspelt name fails when the SQL is run.
template <>
struct entity::EntityDef<DrawingGenerationRow> {
  static constexpr std::string_view table = "drawing_generations";
  // A job is found, updated and deleted by `id` alone; `remote_task_id` and `response_id` are
  // ordinary columns.
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &DrawingGenerationRow::id),
                 column("parent_generation_id", &DrawingGenerationRow::parent_generation_id),
                 column("provider_id", &DrawingGenerationRow::provider_id),
                 column("key_id", &DrawingGenerationRow::key_id),
                 column("model_id", &DrawingGenerationRow::model_id),
                 column("api_kind", &DrawingGenerationRow::api_kind),
                 column("action", &DrawingGenerationRow::action),
                 column("prompt", &DrawingGenerationRow::prompt),
                 column("parameters_json", &DrawingGenerationRow::parameters_json),
                 column("reference_file_ids_json", &DrawingGenerationRow::reference_file_ids_json),
                 column("source_image_ids_json", &DrawingGenerationRow::source_image_ids_json),
                 column("mask_file_id", &DrawingGenerationRow::mask_file_id),
                 column("status", &DrawingGenerationRow::status),
                 column("error_message", &DrawingGenerationRow::error_message),
                 column("response_id", &DrawingGenerationRow::response_id),
                 column("usage_json", &DrawingGenerationRow::usage_json),
                 column("adapter_id", &DrawingGenerationRow::adapter_id),
                 column("adapter_config_snapshot", &DrawingGenerationRow::adapter_config_snapshot),
                 column("remote_task_id", &DrawingGenerationRow::remote_task_id),
                 column("remote_status", &DrawingGenerationRow::remote_status),
                 column("opaque_state_json", &DrawingGenerationRow::opaque_state_json),
                 column("poll_count", &DrawingGenerationRow::poll_count),
                 column("consecutive_errors", &DrawingGenerationRow::consecutive_errors),
                 column("last_polled_at", &DrawingGenerationRow::last_polled_at),
                 column("deadline_at", &DrawingGenerationRow::deadline_at),
                 column("created_at", &DrawingGenerationRow::created_at),
                 column("completed_at", &DrawingGenerationRow::completed_at)};
};

}  // namespace tarsk::core
