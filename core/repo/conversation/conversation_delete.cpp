/*
 * Takes a conversation out of the database and then its no longer needed files off the disk.
 * Candidates are listed first, the rows go in one immediate transaction, and bytes are touched
 * after the commit, all under the stored-file lock.
 */
#include "core/repo/conversation/conversation_delete.hpp"

#include <set>

#include "base/sqlite/transaction.hpp"
#include "core/repo/media/media_references.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/stored_file_lock.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::core {

std::expected<void, std::string> delete_conversation_records(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view id) {
  const auto lock = acquire_stored_file_lock();

  // Listed before the DELETE, because a stored-file row that outlives its conversation loses its
  // conversation_id and could not be found by it afterwards.
  auto files = list_conversation_stored_files(conn, id);
  if (!files) return std::unexpected(files.error().display());
  std::set<std::string> candidates;
  for (const auto& file : *files) candidates.insert(file.id);

  auto tx = base::sqlite::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(tx.error().message);
  if (auto deleted = conn.run("DELETE FROM conversations WHERE id = ?1", id); !deleted)
    return std::unexpected(deleted.error().message);
  // Refers to the DELETE just run, so it has to be read before the purge executes further
  // statements.
  if (conn.changes() == 0) return std::unexpected("Conversation " + std::string(id) + " not found");
  auto paths = purge_unreferenced_stored_files(conn, candidates, documents_root);
  if (!paths) return std::unexpected(paths.error().display());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().message);

  // Waiting for the commit means a failed transaction cannot leave rows that name files already
  // gone.
  for (const auto& path : *paths) {
    if (auto removed = delete_stored_file_bytes(documents_root, path); !removed) {
      return std::unexpected("Conversation was deleted but backing file cleanup failed for " +
                             path + ": " + removed.error().display());
    }
  }
  return {};
}

}  // namespace tarsk::core
