/*
 * Keeps drawing jobs in `drawing_generations` and reads them back with their images, reference
 * files, source images and mask. A read takes the job's row first and then fills the relations,
 * using converters that move the strings out of the row they are given. An insert starts a job as
 * "running"; later writes are single UPDATE statements that match only a running row. Writes that
 * return no count pass conn.changes() to a shared existence check, so that count has to be read
 * before another write runs on the connection. Errors travel to the caller through TRY.
 */
#include "core/repo/drawing/drawing_repo.hpp"

#include <nlohmann/json.hpp>

#include "base/json/text.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "core/entity/drawing_generations.hpp"
#include "core/entity/drawing_images.hpp"
#include "core/repo/media/stored_file_repo.hpp"

namespace tarsk::core {
namespace {

using GenerationRow = DrawingGenerationRow;
using ImageRow = DrawingImageRow;

}  // namespace

// The values go in by position, so their order has to match what DrawingImage expects; two strings
// swapped here would still compile.
DrawingImage drawing_image_from_row(DrawingImageRow&& row) {
  return DrawingImage{std::move(row.id),
                      std::move(row.generation_id),
                      std::move(row.stored_file_id),
                      std::move(row.storage_path),
                      std::move(row.mime_type),
                      row.width,
                      row.height,
                      std::move(row.revised_prompt),
                      row.created_at};
}

// Assigns field by field, so a column added to the row keeps its default in the record until a
// line for it is added here.
DrawingGeneration drawing_generation_from_row(DrawingGenerationRow&& row) {
  DrawingGeneration g;
  g.id = std::move(row.id);
  g.parent_generation_id = std::move(row.parent_generation_id);
  g.provider_id = std::move(row.provider_id);
  g.key_id = std::move(row.key_id);
  g.model_id = std::move(row.model_id);
  g.api_kind = std::move(row.api_kind);
  g.action = std::move(row.action);
  g.prompt = std::move(row.prompt);
  g.parameters_json = std::move(row.parameters_json);
  g.reference_file_ids_json = std::move(row.reference_file_ids_json);
  g.source_image_ids_json = std::move(row.source_image_ids_json);
  g.mask_file_id = std::move(row.mask_file_id);
  g.status = std::move(row.status);
  g.error_message = std::move(row.error_message);
  g.response_id = std::move(row.response_id);
  g.usage_json = std::move(row.usage_json);
  g.adapter_id = std::move(row.adapter_id);
  g.adapter_config_snapshot = std::move(row.adapter_config_snapshot);
  g.remote_task_id = std::move(row.remote_task_id);
  g.remote_status = std::move(row.remote_status);
  g.opaque_state_json = std::move(row.opaque_state_json);
  // NULL and a stored 0 look the same from here on; code that has to tell them apart must read the
  // row itself.
  g.poll_count = row.poll_count.value_or(0);
  g.consecutive_errors = row.consecutive_errors.value_or(0);
  g.last_polled_at = row.last_polled_at;
  g.deadline_at = row.deadline_at;
  g.created_at = row.created_at;
  g.completed_at = row.completed_at;
  return g;
}

namespace {

// A missing row is a success holding an empty optional, which lets callers tell an unknown id from
// a query that failed.
Result<std::optional<GenerationRow>> find_generation_row(base::sqlite::Connection& conn,
                                                         std::string_view id) {
  return entity::find_by_id<GenerationRow>(conn, std::string(id));
}

CoreError generation_not_found(std::string_view id) {
  return CoreError::not_found("DrawingGeneration " + std::string(id));
}

}  // namespace

// `id` and `column` serve only the error text; the list comes from `text` alone. For job g2 with
// the text {} the message ends in "g2 has invalid reference_file_ids_json: invalid type: map,
// expected a sequence".
Result<std::vector<std::string>> read_drawing_id_list(std::string_view id, std::string_view column,
                                                      std::string_view text) {
  std::vector<std::string> ids;
  auto read = base::json::read_text(text, [&](const base::json::Json& value) {
    return base::json::assign(ids, value, base::json::read_string_list);
  });
  // On failure the list is dropped as a whole, so a caller gets either the full list or an error.
  if (!read) {
    return std::unexpected(CoreError::validation("Drawing generation " + std::string(id) +
                                                 " has invalid " + std::string(column) + ": " +
                                                 read.error().message));
  }
  return ids;
}

Result<DrawingImage> find_drawing_image(base::sqlite::Connection& conn, std::string_view id) {
  auto row = TRY(entity::find_by_id<ImageRow>(conn, std::string(id)));
  // A failed query has already left through TRY with its own error; only a query that ran and
  // found nothing becomes NotFound.
  if (!row) return std::unexpected(CoreError::not_found("DrawingImage " + std::string(id)));
  return drawing_image_from_row(std::move(*row));
}

// Each relation is read by queries of its own and no transaction is opened here, so a caller who
// needs the whole job as of one moment has to hold one around the call.
Result<DrawingGeneration> get_drawing_generation(base::sqlite::Connection& conn,
                                                 std::string_view id) {
  auto row = TRY(find_generation_row(conn, id));
  if (!row) return std::unexpected(generation_not_found(id));
  DrawingGeneration g = drawing_generation_from_row(std::move(*row));

  // Images with equal created_at values have no further order set here.
  auto image_rows = TRY(entity::find<ImageRow>()
                            .where(entity::col(&ImageRow::generation_id) + " = ?", g.id)
                            .order_by(entity::col(&ImageRow::created_at) + " ASC")
                            .all(conn));
  for (auto& image : image_rows) g.images.push_back(drawing_image_from_row(std::move(image)));

  // One lookup per id, without merging repeats: ["f1","f1"] gives two entries for the same file.
  // An id without a file ends the whole read, so a job is never returned with a gap in its list.
  for (const std::string& file_id :
       TRY(read_drawing_id_list(g.id, "reference_file_ids_json", g.reference_file_ids_json))) {
    g.reference_files.push_back(TRY(get_stored_file(conn, file_id)));
  }
  // Looks in the image table rather than in g.images, because a source image can belong to another
  // job.
  for (const std::string& image_id :
       TRY(read_drawing_id_list(g.id, "source_image_ids_json", g.source_image_ids_json))) {
    g.source_images.push_back(TRY(find_drawing_image(conn, image_id)));
  }
  // A job that names no mask leaves mask_file empty, and no query is made.
  if (g.mask_file_id) g.mask_file = TRY(get_stored_file(conn, *g.mask_file_id));
  return g;
}

Result<DrawingGeneration> insert_drawing_generation(base::sqlite::Connection& conn,
                                                    const NewDrawingGeneration& values) {
  // The id is made here, not by the database, so the same value serves the insert and the read
  // that follows.
  const std::string id = new_uuid();
  const std::int64_t now = base::time::now_unix_seconds();
  entity::Active<GenerationRow> row;
  // Covers each column that drawing_generation_from_row reads, with typed empty optionals for
  // NULL, so a new job does not lean on column defaults. A column added to the converter belongs
  // here too.
  row.set(&GenerationRow::id, id)
      .set(&GenerationRow::parent_generation_id, values.parent_generation_id)
      .set(&GenerationRow::provider_id, values.provider_id)
      .set(&GenerationRow::key_id, values.key_id)
      .set(&GenerationRow::model_id, values.model_id)
      .set(&GenerationRow::api_kind, std::string("image_api"))
      .set(&GenerationRow::action, values.action)
      .set(&GenerationRow::prompt, values.prompt)
      .set(&GenerationRow::parameters_json, values.parameters_json)
      .set(&GenerationRow::reference_file_ids_json, values.reference_file_ids_json)
      .set(&GenerationRow::source_image_ids_json, values.source_image_ids_json)
      .set(&GenerationRow::mask_file_id, values.mask_file_id)
      .set(&GenerationRow::status, std::string(kDrawingStatusRunning))
      .set(&GenerationRow::error_message, std::optional<std::string>())
      .set(&GenerationRow::response_id, std::optional<std::string>())
      .set(&GenerationRow::usage_json, std::optional<std::string>())
      .set(&GenerationRow::adapter_id, values.adapter_id)
      .set(&GenerationRow::adapter_config_snapshot, values.adapter_config_snapshot)
      .set(&GenerationRow::remote_task_id, std::optional<std::string>())
      .set(&GenerationRow::remote_status, std::optional<std::string>())
      .set(&GenerationRow::opaque_state_json, std::optional<std::string>())
      .set(&GenerationRow::poll_count, std::optional<std::int32_t>(0))
      .set(&GenerationRow::consecutive_errors, std::optional<std::int32_t>(0))
      .set(&GenerationRow::last_polled_at, std::optional<std::int64_t>())
      .set(&GenerationRow::deadline_at, values.deadline_at)
      .set(&GenerationRow::created_at, now)
      .set(&GenerationRow::completed_at, std::optional<std::int64_t>());
  TRY(entity::insert(conn, row));
  // The id lists are stored as plain text and first looked at by this read: a reference id without
  // a stored file passes the insert and comes back as NotFound from here.
  return get_drawing_generation(conn, id);
}

// For a job already cancelled the guarded UPDATE changes 0 rows, the lookup finds the row and the
// result is success. Callers therefore cannot tell from it whether their values were written.
Result<void> ensure_drawing_generation_exists(base::sqlite::Connection& conn, std::string_view id,
                                              std::int64_t changed_rows) {
  if (changed_rows > 0) return {};
  auto row = TRY(find_generation_row(conn, id));
  if (!row) return std::unexpected(generation_not_found(id));
  return {};
}

Result<void> mark_drawing_generation_failed(base::sqlite::Connection& conn, std::string_view id,
                                            const std::optional<std::string>& error_message) {
  // The status test sits inside the UPDATE, so checking and writing are one step. A separate read
  // first would let another connection end the job in between, and this write would then replace
  // its result.
  TRY(conn.run(
      "UPDATE drawing_generations SET status = 'failed', error_message = ?1, completed_at = ?2 "
      "WHERE id = ?3 AND status = 'running'",
      error_message, base::time::now_unix_seconds(), std::string(id)));
  return ensure_drawing_generation_exists(conn, id, conn.changes());
}

// Does not go through ensure_drawing_generation_exists, so an unknown id gives 0 instead of an
// error. error_message is left alone.
Result<std::int64_t> mark_drawing_generation_cancelled(base::sqlite::Connection& conn,
                                                       std::string_view id) {
  TRY(
      conn.run("UPDATE drawing_generations SET status = 'cancelled', remote_status = 'cancelled', "
               "completed_at = ?1 WHERE id = ?2 AND status = 'running'",
               base::time::now_unix_seconds(), std::string(id)));
  return conn.changes();
}

// A second call on a running job replaces the earlier task id and starts both counters again;
// last_polled_at keeps its value.
Result<void> record_drawing_remote_task(base::sqlite::Connection& conn, std::string_view id,
                                        std::string_view task_id, const DrawingRemoteState& state) {
  TRY(
      conn.run("UPDATE drawing_generations SET remote_task_id = ?1, remote_status = ?2, "
               "opaque_state_json = ?3, poll_count = 0, consecutive_errors = 0 "
               "WHERE id = ?4 AND status = 'running'",
               std::string(task_id), state.status, state.opaque_state_json, std::string(id)));
  return ensure_drawing_generation_exists(conn, id, conn.changes());
}

// The counters are written as given, not added to, so the caller does the counting. An empty
// status or opaque state overwrites the stored one with NULL; to keep a value, pass it again with
// each poll.
Result<void> update_drawing_poll_state(base::sqlite::Connection& conn, std::string_view id,
                                       const DrawingRemoteState& state, std::int32_t poll_count,
                                       std::int32_t consecutive_errors, std::int64_t now) {
  TRY(conn.run(
      "UPDATE drawing_generations SET remote_status = ?1, opaque_state_json = ?2, "
      "poll_count = ?3, consecutive_errors = ?4, last_polled_at = ?5 "
      "WHERE id = ?6 AND status = 'running'",
      state.status, state.opaque_state_json, poll_count, consecutive_errors, now, std::string(id)));
  return ensure_drawing_generation_exists(conn, id, conn.changes());
}

}  // namespace tarsk::core
