#pragma once

// One remote store (a WebDAV folder, an S3 prefix) as the runs and commands
// that judge its bundles by the home's record see it
// (core/backup/remote_ownership.hpp), and what they do with it: the sweep
// and keep of a run (`tidy_remote_store`), the listing with owners, the
// deletion of one bundle with what speaks for it, and the record's row a
// restore adds. The store's own clients implement it
// (`webdav_backup_store`, `s3_backup_store`).

#include <cstdint>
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

class RemoteBackupStore {
 public:
  virtual ~RemoteBackupStore() = default;
  virtual RemoteUploadScope scope() const = 0;
  // A bundle reaches its name only whole (see RemoteOwnership::sweep).
  virtual bool bundles_land_whole() const = 0;
  // The bundles, newest first, and the other names into `other_files`.
  virtual Result<std::vector<RemoteBackupInfo>> list(
      std::vector<std::string>* other_files) const = 0;
  // The size the store gives for the bundle on its own; none when it is not
  // there, -1 when the store gives none.
  virtual Result<std::optional<std::int64_t>> bundle_size(std::string_view name) const = 0;
  virtual Result<void> remove(std::string_view name) const = 0;
  // The operation was stopped: nothing more is asked.
  virtual bool stopped() const = 0;
};

// The store listed and judged for the home `home_id` (its record read from
// `db`).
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
void tidy_remote_store(const RemoteBackupStore& store, const DbPool& db, std::string_view home_id,
                       const std::vector<std::string>& former_ids, std::uint32_t keep,
                       std::string_view log_target, std::string_view label);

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
