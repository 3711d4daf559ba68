/*
 * Deletes the record of a stored file whose bytes are already gone, after a series of refusals.
 * The checks and the delete share one immediate transaction under the stored-file lock, so that
 * what was checked still holds when the row goes. remove_row does the database work and hands back
 * a storage path only if no remaining row names it. The file itself is touched after the commit,
 * because a rollback could bring back a row but not a file.
 */
#include "core/repo/media/stored_file_force_removal.hpp"

#include <optional>
#include <system_error>

#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/entity/acp_messages.hpp"
#include "core/entity/stored_files.hpp"
#include "core/error.hpp"
#include "core/repo/media/media_references.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/repo/media/tray_icon_settings.hpp"
#include "core/stored_file_lock.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

// Performs the rollback as well as describing it: the caller runs it while putting its error text
// together.
std::string removal_rollback_text(base::sqlite::Transaction& tx) {
  auto rolled_back = tx.rollback();
  return rolled_back ? std::string("none") : CoreError(rolled_back.error()).display();
}

// Whether anything answers at the stored path, read as the files page reads
// it: an absolute path as it is, any other under the documents root.
bool present_on_disk(const fs::path& documents_root, const std::string& storage_path) {
  const fs::path stored(storage_path);
  const fs::path path = stored.is_absolute() ? stored : documents_root / stored;
  // A missing file makes status report an error, so a clear ec means that something is there. A
  // directory counts too.
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));
  return !ec;
}

// Steps inside the transaction; returns the storage path whose file may go
// after the commit, if no other row names it.
Result<std::optional<std::string>> remove_row(base::sqlite::Connection& conn,
                                              const fs::path& documents_root,
                                              const std::string& id) {
  const auto messages = TRY(entity::find<AcpMessageRow>().all(conn));
  for (const AcpMessageRow& message : messages) {
    // TRY ends the whole removal when one message cannot be read, whichever file was asked for,
    // since that message might name it.
    const auto refs = TRY(collect_acp_message_media_references(
        message.id, message.content, message.attachments_json, documents_root));
    if (refs.contains(id)) {
      return std::unexpected(
          CoreError::validation("Stored file " + id + " is still referenced by an ACP message"));
    }
  }
  // This check and the one above come before the row is looked up, so an id that is still named
  // there gets that refusal even without a row.
  if (auto tray = TRY(load_tray_icon_settings(conn)); tray && *tray == id) {
    return std::unexpected(CoreError::validation("tray_icon_in_use"));
  }
  // Loaded before the delete, as the storage path is needed afterwards.
  const StoredFile file = TRY(get_stored_file(conn, id));
  if (present_on_disk(documents_root, file.storage_path)) {
    return std::unexpected(
        CoreError::validation("Stored file " + id + " is still present on disk"));
  }
  TRY(entity::delete_by_id<StoredFileRow>(conn, id));
  // The row itself is gone by now, so a hit is another record sharing the path, and its file must
  // stay. With "first" and "second" on one path, removing "first" returns nullopt and removing
  // "second" then returns the path.
  if (TRY(find_stored_file_by_path(conn, file.storage_path))) return std::nullopt;
  return file.storage_path;
}

}  // namespace

std::expected<void, std::string> force_remove_stored_file_record(base::sqlite::Connection& conn,
                                                                 const fs::path& documents_root,
                                                                 std::string_view id) {
  const std::string file_id(id);
  // Held until the function returns, so it also covers the file removal after the commit.
  const auto lock = acquire_stored_file_lock();
  auto tx = base::sqlite::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(CoreError(tx.error()).display());

  auto orphan = remove_row(conn, documents_root, file_id);
  if (!orphan) {
    return std::unexpected("Failed to force-remove stored file record " + file_id + ": " +
                           orphan.error().display() +
                           "; rollback error: " + removal_rollback_text(*tx));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected("Failed to commit force-removal of stored file record " + file_id +
                           ": " + CoreError(committed.error()).display());
  }
  if (*orphan) {
    // The commit stands whatever happens here, so a failure is reported as a record already
    // removed. Finding no file at the path is the normal case and no failure.
    if (auto removed = delete_stored_file_bytes(documents_root, **orphan); !removed) {
      return std::unexpected("Stored file record " + file_id +
                             " was removed, but backing file cleanup failed for " + **orphan +
                             ": " + removed.error().display());
    }
  }
  return {};
}

}  // namespace tarsk::core
