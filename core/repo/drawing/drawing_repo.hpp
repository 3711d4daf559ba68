#pragma once

// The rows of a drawing job and its images. Every change of an existing
// `drawing_generations` row holds `status = 'running'` in the statement that
// writes, so the first terminal status to reach a row stays and later
// writers change nothing; ensure_drawing_generation_exists tells such a
// no-op from a row that is gone.
//
//   auto job = TRY(insert_drawing_generation(conn, values));  // "running"
//   TRY(record_drawing_remote_task(conn, job.id, task));
//   TRY(mark_drawing_generation_failed(conn, job.id, "Image generation timed out"));
//
// Every operation runs on the caller's connection and takes no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/entity/drawing_generations.hpp"
#include "core/entity/drawing_images.hpp"
#include "core/error.hpp"
#include "core/types/drawing_generation.hpp"

namespace tarsk::core {

// What a job start gives the insert; the insert adds the id, "image_api",
// "running", the counters at 0, `created_at` and NULL elsewhere.
struct NewDrawingGeneration {
  std::string provider_id;
  std::string key_id;
  std::string model_id;
  std::string action;
  std::string prompt;
  std::string parameters_json;
  std::string reference_file_ids_json;
  std::string source_image_ids_json;
  std::optional<std::string> parent_generation_id;
  std::optional<std::string> mask_file_id;
  std::optional<std::string> adapter_id;
  std::optional<std::string> adapter_config_snapshot;
  std::optional<std::int64_t> deadline_at;
};

// A row as a record, its relations left empty (NULL counters as 0).
DrawingGeneration drawing_generation_from_row(DrawingGenerationRow&& row);
DrawingImage drawing_image_from_row(DrawingImageRow&& row);

// Inserts the row and reads it back with get_drawing_generation (whose error
// is the insert's, the row staying inserted).
Result<DrawingGeneration> insert_drawing_generation(base::sqlite::Connection& conn,
                                                    const NewDrawingGeneration& values);

// The job with its relations, read in this order, first failure wins:
//   the row (NotFound "DrawingGeneration {id}");
//   its images, ascending created_at;
//   reference_file_ids_json (Validation "Drawing generation {id} has invalid
//   reference_file_ids_json: {reader message}"), then each stored file in
//   order (NotFound "StoredFile {id}");
//   source_image_ids_json likewise, each image (NotFound "DrawingImage {id}");
//   the mask file when named.
Result<DrawingGeneration> get_drawing_generation(base::sqlite::Connection& conn,
                                                 std::string_view id);

// NotFound "DrawingImage {id}" without a row.
Result<DrawingImage> find_drawing_image(base::sqlite::Connection& conn, std::string_view id);

// The list column `column` of job `id` read as a JSON array of strings, or
// the Validation error above.
Result<std::vector<std::string>> read_drawing_id_list(std::string_view id, std::string_view column,
                                                      std::string_view text);

// Succeeds when the preceding guarded statement changed a row or the row
// still exists (in any status); NotFound "DrawingGeneration {id}" otherwise.
Result<void> ensure_drawing_generation_exists(base::sqlite::Connection& conn, std::string_view id,
                                              std::int64_t changed_rows);

// "failed" with the text (NULL without one) and completed_at now, only while
// running; a row that already ended keeps everything and the call succeeds.
Result<void> mark_drawing_generation_failed(base::sqlite::Connection& conn, std::string_view id,
                                            const std::optional<std::string>& error_message);

// "cancelled" in `status` and `remote_status`, completed_at now, only while
// running; the number of rows changed (0 when the row ended or is gone).
Result<std::int64_t> mark_drawing_generation_cancelled(base::sqlite::Connection& conn,
                                                       std::string_view id);

// The state of a remote task as a row keeps it.
struct DrawingRemoteState {
  std::optional<std::string> status;
  std::optional<std::string> opaque_state_json;  // compact JSON text
};

// The service accepted the job as a remote task: task id, status, opaque
// state, both counters 0; only while running, then
// ensure_drawing_generation_exists.
Result<void> record_drawing_remote_task(base::sqlite::Connection& conn, std::string_view id,
                                        std::string_view task_id, const DrawingRemoteState& state);

// After a poll: status, opaque state, the counters and last_polled_at =
// `now`; only while running, then ensure_drawing_generation_exists. The task
// id is never changed.
Result<void> update_drawing_poll_state(base::sqlite::Connection& conn, std::string_view id,
                                       const DrawingRemoteState& state, std::int32_t poll_count,
                                       std::int32_t consecutive_errors, std::int64_t now);

}  // namespace tarsk::core
