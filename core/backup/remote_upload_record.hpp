#pragma once

// The record of the bundles this home sent to its remote stores (WebDAV
// folders, S3 prefixes), kept in its database (`remote_backup_uploads`,
// core/entity/remote_backup_uploads.hpp): what makes a remote bundle this
// home's own (core/backup/remote_ownership.hpp), so that pruning, the keep
// of a run, its sweep and the listing's owner go by what the home can show
// it wrote, never by where it lives. Each upload is recorded ("sending")
// before its marker and its bundle go up and made "kept" once found whole,
// or "withdrawn" before its marker is deleted once the name holds another's
// bundle; a bundle pruned or deleted, or found gone, leaves the record.
//
// A row is this home's own when it names this home's id (or is "adopted":
// taken over by `adopt_former_backups`); the record is in every bundle the
// home writes (the database is), and a copy of the home, which has an id of
// its own (core/backup/home_identity.hpp), or a restore of another home's
// bundle, which merges the running home's record into the restored one and
// adds the bundle restored (core/pending_restore/staging.hpp), carries rows
// of another home: its inherited history, listed as such and kept, which
// the home that wrote it goes on pruning.
//
// Its order is the order rows were written (rowid), never a clock: the
// keep counts a home's bundles newest first by it.
//
// Bounded: at most kMaxRemoteUploadsPerTarget rows for one service and
// target, the writers dropping the oldest beyond it; a read that finds more
// (a database written otherwise) warns ("The record of backups sent to {}
// holds more than {max} entries; only the newest {max} are read") and reads
// the newest. A bundle whose row the bound dropped is still this home's by
// its marker (core/backup/remote_ownership.hpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/backup/upload_ledger.hpp"
#include "core/db.hpp"
#include "core/entity/remote_backup_uploads.hpp"
#include "core/error.hpp"
#include "core/types/remote_backup.hpp"

namespace tarsk::core {

inline constexpr std::size_t kMaxRemoteUploadsPerTarget = 4096;

namespace upload_state {
inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kKept = "kept";
// Another's bundle holds the name: nothing of this upload's is there but,
// until the sweep deletes it, its marker.
inline constexpr std::string_view kWithdrawn = "withdrawn";
// Kept, and taken over from the home that sent it (`adopt_former_backups`):
// this home's to keep and prune.
inline constexpr std::string_view kAdopted = "adopted";
}  // namespace upload_state
namespace upload_marker {
// The marker named after the upload vouches for it.
inline constexpr std::string_view kUpload = "upload";
// An earlier version's marker, which names the home only.
inline constexpr std::string_view kHome = "home";
}  // namespace upload_marker

// One remote store as the record names it.
struct RemoteUploadScope {
  std::string service;  // "webdav", "s3"
  std::string target;
};
// The folder's URL (`webdav_base_url`).
RemoteUploadScope webdav_upload_scope(const WebDavConfig& config);
// "s3://{bucket}/{normalized prefix}", then " at {endpoint}" when one is set.
RemoteUploadScope s3_upload_scope(const S3Config& config);

// A row of `scope` recorded now (its `recorded_at`), in the given state.
RemoteBackupUploadRow remote_upload_row(const RemoteUploadScope& scope, std::string id,
                                        std::string file_name, std::int64_t size,
                                        std::string home_id, std::string_view marker,
                                        std::string_view state);

// The record of one store, newest first (bounded, see above).
Result<std::vector<RemoteBackupUploadRow>> load_remote_uploads(base::sqlite::Connection& conn,
                                                               const RemoteUploadScope& scope);
// The rows of the service's other targets (other spellings of a store's
// address among them), newest first, each target's bounded as above.
Result<std::vector<RemoteBackupUploadRow>> load_remote_uploads_elsewhere(
    base::sqlite::Connection& conn, const RemoteUploadScope& scope);
// Every store's, for a restore to carry over.
Result<std::vector<RemoteBackupUploadRow>> load_every_remote_upload(base::sqlite::Connection& conn);

// Writes the row (replacing one of its id), then drops the oldest of its
// store past the bound.
Result<void> record_remote_upload(base::sqlite::Connection& conn, const RemoteBackupUploadRow& row);
Result<void> set_remote_upload_state(base::sqlite::Connection& conn, std::string_view id,
                                     std::string_view state);
Result<void> forget_remote_upload(base::sqlite::Connection& conn, std::string_view id);

// Brings a restored database (a connection of its own) the rows given (the
// running home's record, newest first, and the bundle restored): the table
// made first in a database of an earlier version, each row written unless
// one of its id is there (an "adopted" row of the running home's replacing
// its row), the oldest first so that the record's order stays the order
// they were sent, every store then held to the bound; one transaction,
// nothing written when nothing would change. Database errors only.
Result<void> keep_remote_uploads_in_restored_database(
    base::sqlite::Connection& restored, const std::vector<RemoteBackupUploadRow>& rows);

// The publish's record of one store in the database (each call a
// connection of the pool's, never held across a request).
class RecordedUploads final : public UploadLedger {
 public:
  RecordedUploads(const DbPool& db, RemoteUploadScope scope, std::string home_id)
      : db_(db), scope_(std::move(scope)), home_id_(std::move(home_id)) {}

  Result<void> sending(const std::string& upload_id, const std::string& file_name,
                       std::int64_t size) override;
  Result<void> kept(const std::string& upload_id) override;
  Result<void> withdrawn(const std::string& upload_id) override;
  Result<void> dropped(const std::string& upload_id) override;

 private:
  const DbPool& db_;
  RemoteUploadScope scope_;
  std::string home_id_;
};

}  // namespace tarsk::core
