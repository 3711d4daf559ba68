/*
 * Writes the bytes to the file store first and asks the database afterwards, so the hash and path
 * of that outcome drive each later decision. The look-ups, inserts and removals go through
 * DrawingReferenceSteps, and one lock spans them all. Failures that may leave an unnamed copy
 * behind call remove_unnamed_copy and append its outcome to the error text.
 */
#include "core/repo/drawing/drawing_reference_store.hpp"

#include "core/file_store.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/stored_file_lock.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::core {
namespace {

// The copy this call wrote removed unless a row names its path: "none", or
// the display text of the failed question or removal.
std::string remove_unnamed_copy(base::sqlite::Connection& conn,
                                const std::filesystem::path& documents_root,
                                const StoreOutcome& stored, const DrawingReferenceSteps& steps) {
  // The file was there before this call, so it is not this call's to remove.
  if (!stored.newly_written) return "none";
  auto owner = steps.find_by_path(conn, stored.storage_path);
  // When ownership can't be determined the file stays: a leftover copy costs space, but deleting a
  // file that a row names would lose its content.
  if (!owner) return owner.error().display();
  if (*owner) return "none";
  if (auto removed = steps.delete_bytes(documents_root, stored.storage_path); !removed) {
    return removed.error().display();
  }
  return "none";
}

// The path is passed separately because the row may point at another row's file, while hash and
// size come from the upload. conversation_id stays unset, so the row belongs to no chat.
StoredFile new_reference_row(const StoreOutcome& stored, std::string_view file_name,
                             std::string_view mime_type, std::string storage_path) {
  StoredFile file;
  file.id = new_uuid();
  file.hash = stored.hash;
  file.original_name = std::string(file_name);
  file.mime_type = std::string(mime_type);
  file.size_bytes = static_cast<std::int64_t>(stored.size_bytes);
  file.storage_path = std::move(storage_path);
  return file;
}

}  // namespace

DrawingReferenceSteps::DrawingReferenceSteps()
    : find_by_hash(find_stored_file_by_hash),
      find_by_path(find_stored_file_by_path),
      insert(insert_stored_file),
      delete_bytes(delete_stored_file_bytes) {}

std::expected<StoredFile, std::string> store_drawing_reference(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view bytes, std::string_view file_name, std::string_view mime_type,
    const DrawingReferenceSteps& steps) {
  // Held until return. Otherwise two uploads of the same bytes could both find no row and each
  // insert one.
  const auto lock = acquire_stored_file_lock();
  auto stored = store_file_bytes(documents_root, bytes, file_name, mime_type);
  if (!stored) return std::unexpected(stored.error().display());

  auto existing = steps.find_by_hash(conn, stored->hash);
  if (!existing) {
    const std::string cleanup = remove_unnamed_copy(conn, documents_root, *stored, steps);
    return std::unexpected("Failed to inspect drawing file deduplication: " +
                           existing.error().display() + "; cleanup error: " + cleanup);
  }
  if (!*existing) {
    auto row =
        steps.insert(conn, new_reference_row(*stored, file_name, mime_type, stored->storage_path));
    if (row) return std::move(*row);
    const std::string cleanup = remove_unnamed_copy(conn, documents_root, *stored, steps);
    return std::unexpected("Failed to register drawing reference: " + row.error().display() +
                           "; cleanup error: " + cleanup);
  }

  const StoredFile& first = **existing;
  // For example, cat.png uploaded again as dog.png has the same hash but its own path. With equal
  // paths the stored file is the row's own and must stay.
  if (first.storage_path != stored->storage_path) {
    // The same content is kept elsewhere already: this copy is redundant.
    auto owner = steps.find_by_path(conn, stored->storage_path);
    if (!owner) {
      const std::string cleanup = remove_unnamed_copy(conn, documents_root, *stored, steps);
      return std::unexpected("Failed to inspect duplicate drawing file " + stored->storage_path +
                             ": " + owner.error().display() + "; cleanup error: " + cleanup);
    }
    if (!*owner) {
      if (auto removed = steps.delete_bytes(documents_root, stored->storage_path); !removed) {
        return std::unexpected(removed.error().display());
      }
    }
  }
  if (first.conversation_id) {
    auto row =
        steps.insert(conn, new_reference_row(*stored, file_name, mime_type, first.storage_path));
    // No cleanup is needed: the file belongs to the existing row, and the redundant copy has been
    // dealt with above.
    if (!row)
      return std::unexpected("Failed to register drawing reference: " + row.error().display());
    return std::move(*row);
  }
  return first;
}

}  // namespace tarsk::core
