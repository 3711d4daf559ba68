#pragma once

// The deletion of one drawing job: its row and its images' rows in one
// transaction under the stored-file lock, refused while another job builds
// on it (its parent, a reference, a source image, a mask or an image naming
// one of its files), and, when asked, the stored files of its images that
// nothing else names any more, removed from disk after the commit. The
// job's status is not looked at: a running job is deleted under its task,
// whose next guarded write then finds no row.
//
//   auto lease = TRY(db.acquire());              // the connection before the lock
//   auto deleted = delete_drawing_generation_records(*lease, root, id, true);
//   if (!deleted) return deleted.error();        // one text

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"

namespace tarsk::core {

// Errors, each one text:
//   the database's own text when the transaction cannot begin;
//   "Failed to delete drawing generation {id}: {error}; rollback error: {rollback|none}",
//     {error} the display text of NotFound "DrawingGeneration {id}", of
//     Validation "Drawing generation {id} is still referenced by {entries};
//     delete dependent generations first" (entries "{job} (parent_generation_id)",
//     "(reference_file_ids_json)", "(source_image_ids_json)", "(mask_file_id)",
//     "(drawing_images)", sorted, joined with ", "), of an unreadable id list
//     of another job, or of a database or purge failure;
//   "Failed to commit drawing generation deletion {id}: {database's text}";
//   "Drawing generation {id} was deleted but resource cleanup failed: {warnings}".
std::expected<void, std::string> delete_drawing_generation_records(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view id, bool delete_resources);

}  // namespace tarsk::core
