/*
 * Passes version messages through untouched and clears the stored files that a deleted message
 * group leaves behind. The cleanup removes rows inside an immediate transaction and deletes bytes
 * only after the commit, so a failed commit leaves the bytes in place.
 */
#include "core/repo/conversation/version_media.hpp"

#include "base/sqlite/transaction.hpp"
#include "core/repo/media/media_references.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::core {

std::expected<std::vector<Message>, std::string> materialize_version_messages(
    base::sqlite::Connection&, const std::filesystem::path&, std::vector<Message> messages) {
  return messages;
}

std::expected<void, std::string> reconcile_deleted_group_media(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    const std::set<std::string>& references) {
  // A group without media returns here, before a write transaction is opened.
  if (references.empty()) return {};
  auto tx = base::sqlite::Transaction::begin_immediate(conn);
  if (!tx)
    return std::unexpected("Failed to reconcile deleted message media: " +
                           CoreError(tx.error()).display());
  auto paths = purge_unreferenced_stored_files(conn, references, documents_root);
  if (!paths)
    return std::unexpected("Failed to reconcile deleted message media: " + paths.error().display());
  if (auto committed = tx->commit(); !committed)
    return std::unexpected("Failed to commit deleted message media cleanup: " +
                           CoreError(committed.error()).display());
  for (const auto& path : *paths) {
    // The first failure ends the loop: if the second of three paths fails, the third is not tried,
    // and the committed row deletions stand.
    if (auto removed = delete_stored_file_bytes(documents_root, path); !removed)
      return std::unexpected("Stored-file rows were removed, but physical cleanup failed: " +
                             removed.error().display());
  }
  return {};
}

}  // namespace tarsk::core
