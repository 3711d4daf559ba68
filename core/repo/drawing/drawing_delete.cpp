/*
 * Deletes one drawing generation with its image rows and, on request, the stored files of those
 * images. The entry function takes the stored-file lock and opens an immediate transaction, then a
 * helper looks for dependants and deletes the rows; an error there is rolled back. Files are
 * removed only after the commit, from the paths the helper returned. A failure at that last stage
 * is reported as an error although the deletion stands.
 */
#include "core/repo/drawing/drawing_delete.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/entity/drawing_generations.hpp"
#include "core/entity/drawing_images.hpp"
#include "core/error.hpp"
#include "core/repo/drawing/drawing_persistence.hpp"
#include "core/repo/drawing/drawing_repo.hpp"
#include "core/repo/media/media_references.hpp"
#include "core/stored_file_lock.hpp"

namespace tarsk::core {
namespace {

// Stops at the first id found in the set; an empty list gives false.
template <typename Set>
bool any_in(const std::vector<std::string>& ids, const Set& set) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return set.count(id); });
}

// Steps inside the transaction: the dependants checked, the rows deleted,
// the stored files of the job's images purged when asked; the paths of the
// purged files.
Result<std::vector<std::string>> delete_in_transaction(base::sqlite::Connection& conn,
                                                       const std::filesystem::path& documents_root,
                                                       const std::string& id,
                                                       bool delete_resources) {
  const CoreError not_found = CoreError::not_found("DrawingGeneration " + id);
  auto target = TRY(entity::find_by_id<DrawingGenerationRow>(conn, id));
  if (!target) return std::unexpected(not_found);

  // Read before anything is deleted, because the image ids and file ids feed both the dependency
  // checks and the purge.
  const auto images = TRY(entity::find<DrawingImageRow>()
                              .where(entity::col(&DrawingImageRow::generation_id) + " = ?", id)
                              .all(conn));
  std::set<std::string> image_ids;
  std::set<std::string> file_ids;
  for (const DrawingImageRow& image : images) {
    image_ids.insert(image.id);
    file_ids.insert(image.stored_file_id);
  }

  // A set gives sorted text without repeats: if two images of generation g2 share files with this
  // one, "g2 (drawing_images)" appears once.
  std::set<std::string> entries;
  const auto others = TRY(entity::find<DrawingGenerationRow>()
                              .where(entity::col(&DrawingGenerationRow::id) + " <> ?", id)
                              .all(conn));
  for (const DrawingGenerationRow& other : others) {
    if (other.parent_generation_id == id) entries.insert(other.id + " (parent_generation_id)");
    // If the list cannot be read, the deletion ends with that error instead of treating the list
    // as empty.
    const auto references = TRY(
        read_drawing_id_list(other.id, "reference_file_ids_json", other.reference_file_ids_json));
    if (any_in(references, file_ids)) entries.insert(other.id + " (reference_file_ids_json)");
    const auto sources =
        TRY(read_drawing_id_list(other.id, "source_image_ids_json", other.source_image_ids_json));
    // Source lists are matched against image ids, while reference lists and masks are matched
    // against stored file ids.
    if (any_in(sources, image_ids)) entries.insert(other.id + " (source_image_ids_json)");
    if (other.mask_file_id && file_ids.count(*other.mask_file_id)) {
      entries.insert(other.id + " (mask_file_id)");
    }
  }
  const auto other_images =
      TRY(entity::find<DrawingImageRow>()
              .where(entity::col(&DrawingImageRow::generation_id) + " <> ?", id)
              .all(conn));
  for (const DrawingImageRow& other : other_images) {
    if (file_ids.count(other.stored_file_id))
      entries.insert(other.generation_id + " (drawing_images)");
  }
  // Dependants block the deletion even when the stored files are to be kept.
  if (!entries.empty()) {
    std::string joined;
    for (const std::string& entry : entries) {
      if (!joined.empty()) joined += ", ";
      joined += entry;
    }
    return std::unexpected(CoreError::validation("Drawing generation " + id +
                                                 " is still referenced by " + joined +
                                                 "; delete dependent generations first"));
  }

  TRY(conn.run("DELETE FROM drawing_images WHERE generation_id = ?1", id));
  // This must be the last statement before changes() is read, which reports on the latest one
  // only. With the two deletions swapped, a generation without images would look as if it had not
  // been found.
  TRY(conn.run("DELETE FROM drawing_generations WHERE id = ?1", id));
  if (conn.changes() == 0) return std::unexpected(not_found);
  // The image rows are gone by now, but their stored files stay.
  if (!delete_resources) return std::vector<std::string>();
  // The candidates: the stored files of the job's own images only (a set,
  // so sorted and without repeats).
  return purge_unreferenced_stored_files(conn, file_ids, documents_root);
}

}  // namespace

std::expected<void, std::string> delete_drawing_generation_records(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view id_text, bool delete_resources) {
  const std::string id(id_text);
  // Held until the function returns, so it also covers the file removal after the commit.
  const auto lock = acquire_stored_file_lock();
  auto tx = base::sqlite::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(tx.error().message);

  auto paths = delete_in_transaction(conn, documents_root, id, delete_resources);
  if (!paths) {
    // The outcome of the rollback is added to the text, "none" when it worked, so that neither
    // error hides the other.
    auto rolled_back = tx->rollback();
    return std::unexpected(
        "Failed to delete drawing generation " + id + ": " + paths.error().display() +
        "; rollback error: " + (rolled_back ? std::string("none") : rolled_back.error().message));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected("Failed to commit drawing generation deletion " + id + ": " +
                           committed.error().message);
  }
  if (!delete_resources) return {};
  const std::vector<std::string> warnings =
      remove_orphaned_drawing_files(conn, documents_root, std::move(*paths));
  if (warnings.empty()) return {};
  std::string joined;
  for (const std::string& warning : warnings) {
    if (!joined.empty()) joined += ", ";
    joined += warning;
  }
  // The rows are already committed as deleted, so calling again with the same id ends in the
  // not-found error and does not retry the files.
  return std::unexpected("Drawing generation " + id +
                         " was deleted but resource cleanup failed: " + joined);
}

}  // namespace tarsk::core
