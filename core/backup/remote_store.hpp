#pragma once

// One remote store (a WebDAV folder, an S3 prefix) as the runs and commands
// that judge its bundles by the home's record see it
// (core/backup/remote_ownership.hpp), and what they do with it: the sweep
// and keep of a run (`tidy_remote_store`), the listing with owners, the
// deletion of one bundle with what speaks for it, and the record's row a
// restore adds; and the calls beneath the one publish protocol of both
// services (core/backup/remote_publish.hpp). The store's own clients
// implement it (`webdav_backup_store`, `s3_backup_store`).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/remote_ownership.hpp"
#include "core/backup/remote_upload_record.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/remote_backup.hpp"

namespace tarsk::core {

// The words a publish's failures use for one service.
struct RemotePublishTexts {
  std::string read_failed;  // "Failed to read file: "
  std::string taken;        // "is already in the WebDAV folder"
  std::string unconfirmed;  // "WebDAV upload could not be confirmed: "
  std::string held_where;   // "on the server"
  std::string not_there;    // "is not on the server after the move"
};

class RemoteBackupStore {
 public:
  virtual ~RemoteBackupStore() = default;
  virtual RemoteUploadScope scope() const = 0;
  // A bundle reaches its name only whole (see RemoteOwnership::sweep).
  virtual bool bundles_land_whole() const = 0;
  // The bundles, newest first, and the other names into `other_files`.
  virtual Result<std::vector<RemoteBackupInfo>> list(
      std::vector<std::string>* other_files) const = 0;
  // The size the store gives for the file on its own (a look-up of its
  // name, never a listing); none when it is not there, -1 when the store
  // gives none.
  virtual Result<std::optional<std::int64_t>> bundle_size(std::string_view name) const = 0;
  virtual Result<void> remove(std::string_view name) const = 0;
  // The operation was stopped: nothing more is asked.
  virtual bool stopped() const = 0;

  // What the publish asks (core/backup/remote_publish.hpp).
  // A small file (an owner marker) put under `name`.
  virtual Result<void> put_file(std::string_view name, const std::filesystem::path& file) const = 0;
  // Where the bundle's bytes wait until they are placed under a name
  // (WebDAV's temporary name of the upload's, which no listing counts);
  // none where they go with the place itself (S3).
  virtual std::optional<std::string> staging_name(std::string_view home_id,
                                                  std::string_view upload_id) const = 0;
  virtual Result<void> stage(std::string_view staged,
                             const std::filesystem::path& bundle) const = 0;
  // The bundle put under `name` only where nothing is (WebDAV: a MOVE of
  // `staged` with "Overwrite: F"; S3: a PutObject of `bundle` with
  // "If-None-Match: *", sent once more without it to a service that does
  // not know it); `status` the last answer's (412: the name is taken), 0
  // when none came.
  virtual Result<void> place(std::string_view name, const std::optional<std::string>& staged,
                             const std::filesystem::path& bundle, int& status) const = 0;
  // The names beside the bundles that may be markers of `bundle` (WebDAV:
  // the folder's; S3: a listing of its markers' prefix).
  virtual Result<std::vector<std::string>> markers_of(std::string_view bundle) const = 0;
  // The same store for a clean-up after a failure or a stop: every request
  // within kRemoteCleanupTime from now.
  virtual std::unique_ptr<RemoteBackupStore> for_cleanup() const = 0;
  virtual const RemotePublishTexts& texts() const = 0;
};

// The store listed and judged for the home `home_id`: its record of the
// store read from `db`, with the rows recorded under another address of it
// whose upload a marker in the listing names (the same bucket and prefix,
// or folder, reached as `127.0.0.1` then `localhost`, over another scheme
// or port).
Result<RemoteOwnership> judge_remote_store(const RemoteBackupStore& store, const DbPool& db,
                                           std::string_view home_id,
                                           const std::vector<std::string>& former_ids);

// After a run's bundle is up: the home's leftovers swept (RemoteSweep, each
// acted on once its own lookup agrees), bundles an earlier version's marker
// makes its own recorded, then, with `keep` not 0, its bundles thinned to
// the newest `keep`, each after its deletion with its markers and its
// record's rows. Nothing here fails the run: a failed deletion of an old
// bundle is logged under `log_target` as "Failed to clean up old {label}
// backup {name}: {error}", everything else at debug level.
// The bundle the run made (`made`) is never deleted.
void tidy_remote_store(const RemoteBackupStore& store, const DbPool& db, std::string_view home_id,
                       const std::vector<std::string>& former_ids, std::uint32_t keep,
                       std::string_view log_target, std::string_view label,
                       std::string_view made = {});

// A bundle deleted by hand: the bundle, then this home's markers of it
// (those the listing shows, and those its record names), its record's rows
// forgotten. The bundle's deletion's error only.
Result<void> delete_remote_bundle(const RemoteBackupStore& store, const DbPool& db,
                                  std::string_view home_id, std::string_view name);

// The bundle a restore takes, as the store lists it, with the record's row
// the restore adds for it (RemoteOwnership::restored_row); none when the
// listing has no such bundle.
struct RestoredBundle {
  RemoteBackupInfo listed;
  std::optional<RemoteBackupUploadRow> row;
};
Result<std::optional<RestoredBundle>> find_bundle_to_restore(
    const RemoteBackupStore& store, const DbPool& db, std::string_view home_id,
    const std::vector<std::string>& former_ids, std::string_view name);

}  // namespace tarsk::core
