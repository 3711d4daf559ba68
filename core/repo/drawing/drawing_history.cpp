/*
 * Turns drawing job rows into full records in bulk and parses the cursor that pages through them.
 * Both listings select job rows and hand them to one assembler, which parses the id lists, loads
 * images and then stored files into maps keyed by id, and last resolves each job against those
 * maps. The rows and their parsed lists run in parallel by index from start to end, so neither may
 * be reordered or filtered alone. The cursor parser stands apart and touches no database.
 */
#include "core/repo/drawing/drawing_history.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <set>
#include <unordered_map>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/entity/drawing_images.hpp"
#include "core/repo/drawing/drawing_repo.hpp"
#include "core/repo/drawing_refs.hpp"
#include "core/repo/media/stored_file_repo.hpp"

namespace tarsk::core {
namespace {

// A bound JSON array of ids, read by json_each in one statement.
std::string history_id_array(const std::vector<std::string>& ids) {
  return base::json::compact(base::json::Json(ids));
}

// The parsed id lists of one job: `lists[i]` belongs to `rows[i]`. Order and duplicates are kept
// as stored.
struct JobLists {
  std::vector<std::string> references;
  std::vector<std::string> sources;
};

}  // namespace

std::optional<std::int64_t> parse_drawing_cursor(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  // `std::from_chars` takes a leading minus but no plus, so a plus is dropped for good and a minus
  // only for the digit check. One sign at most is removed: "+-5" leaves "-5", whose minus the loop
  // refuses.
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The sign stays in front of the digits for the range check.
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone can still overflow: "9223372036854775808" is one past the largest value and gives
  // no cursor.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

Result<std::vector<DrawingGeneration>> assemble_drawing_generations(
    base::sqlite::Connection& conn, std::vector<DrawingGenerationRow> rows) {
  std::vector<DrawingGeneration> records;
  if (rows.empty()) return records;

  std::vector<JobLists> lists;
  lists.reserve(rows.size());
  for (const DrawingGenerationRow& row : rows) {
    JobLists job;
    job.references =
        TRY(read_drawing_id_list(row.id, "reference_file_ids_json", row.reference_file_ids_json));
    job.sources =
        TRY(read_drawing_id_list(row.id, "source_image_ids_json", row.source_image_ids_json));
    lists.push_back(std::move(job));
  }

  std::vector<std::string> job_ids;
  // A set, so an image edited by several jobs is bound once in the query; the per-job lists keep
  // their repeats.
  std::set<std::string> source_set;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    job_ids.push_back(rows[i].id);
    source_set.insert(lists[i].sources.begin(), lists[i].sources.end());
  }
  const std::vector<std::string> source_ids(source_set.begin(), source_set.end());

  // The page's images and the images its jobs edit, in one query.
  const std::string of_jobs =
      entity::col(&DrawingImageRow::generation_id) + " IN (SELECT value FROM json_each(?))";
  auto select = entity::find<DrawingImageRow>();
  if (source_ids.empty()) {
    select.where(of_jobs, history_id_array(job_ids));
  } else {
    select.where("(" + of_jobs + " OR " + entity::col(&DrawingImageRow::id) +
                     " IN (SELECT value FROM json_each(?)))",
                 history_id_array(job_ids), history_id_array(source_ids));
  }
  // The order matters beyond the query: images are appended to their job's list as they come, so
  // each job shows its oldest image first.
  select.order_by(entity::col(&DrawingImageRow::created_at) + " ASC");
  auto image_rows = TRY(select.all(conn));
  std::unordered_map<std::string, std::vector<DrawingImage>> images_of_job;
  std::unordered_map<std::string, DrawingImage> image_by_id;
  for (DrawingImageRow& row : image_rows) {
    DrawingImage image = drawing_image_from_row(std::move(row));
    // The copy by id comes before the move, which empties `image`. A source image also lands in
    // the list of its own job, which is never looked up if that job is not among `rows`.
    image_by_id.emplace(image.id, image);
    images_of_job[image.generation_id].push_back(std::move(image));
  }

  std::set<std::string> file_set;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].mask_file_id) file_set.insert(*rows[i].mask_file_id);
    file_set.insert(lists[i].references.begin(), lists[i].references.end());
  }
  std::unordered_map<std::string, StoredFile> file_by_id;
  if (!file_set.empty()) {
    const std::vector<std::string> file_ids(file_set.begin(), file_set.end());
    for (StoredFile& file : TRY(get_stored_files_by_ids(conn, file_ids))) {
      std::string id = file.id;
      file_by_id.emplace(std::move(id), std::move(file));
    }
  }

  records.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Copied out because the row is moved from on the next line, while the mask is resolved
    // further down.
    const std::optional<std::string> mask_id = rows[i].mask_file_id;
    DrawingGeneration record = drawing_generation_from_row(std::move(rows[i]));
    if (auto found = images_of_job.find(record.id); found != images_of_job.end()) {
      record.images = found->second;
    }
    record.reference_files =
        TRY(resolve_generation_reference_files(record.id, lists[i].references, file_by_id));
    record.source_images =
        TRY(resolve_generation_source_images(record.id, lists[i].sources, image_by_id));
    if (mask_id) {
      const auto found = file_by_id.find(*mask_id);
      if (found == file_by_id.end()) {
        return std::unexpected(
            drawing_refs_detail::missing_reference(record.id, "mask file", *mask_id));
      }
      // Copied, not moved: another job may name the same file.
      record.mask_file = found->second;
    }
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::vector<DrawingGeneration>> list_drawing_generations_page(
    base::sqlite::Connection& conn, std::int64_t limit, std::optional<std::int64_t> cursor) {
  auto select = entity::find<DrawingGenerationRow>();
  // With jobs created at 10, 20 and 30, a cursor of 20 leaves only the one at 10.
  if (cursor) select.where(entity::col(&DrawingGenerationRow::created_at) + " < ?", *cursor);
  select.order_by(entity::col(&DrawingGenerationRow::created_at) + " DESC").limit(limit);
  return assemble_drawing_generations(conn, TRY(select.all(conn)));
}

Result<std::vector<DrawingGeneration>> list_running_drawing_generations(
    base::sqlite::Connection& conn) {
  // No limit is set here, so the whole set of running jobs is loaded at once.
  auto rows = TRY(entity::find<DrawingGenerationRow>()
                      .where(entity::col(&DrawingGenerationRow::status) + " = ?",
                             std::string(kDrawingStatusRunning))
                      .order_by(entity::col(&DrawingGenerationRow::created_at) + " ASC")
                      .all(conn));
  return assemble_drawing_generations(conn, std::move(rows));
}

}  // namespace tarsk::core
