/*
 * Combines a store's listing with the home's upload record to judge whose each bundle is, then
 * sweeps, thins, deletes or looks up bundles by that judgement. `judge_remote_store` is the
 * reading step that tidying and restoring share, while a deletion by hand goes by the name and the
 * record alone. Where a bundle is deleted, it goes first, then its markers, then its rows, so that
 * a failure part-way leaves what still names the bundle. No database lease is held while the store
 * lists, looks up or deletes.
 */
#include "core/backup/remote_store.hpp"

#include <set>
#include <utility>

#include "base/log.hpp"
#include "base/result.hpp"

namespace tarsk::core {
namespace {

// Forgets the rows, each after its markers went (a marker that could not be
// deleted keeps its row, so that a later sweep tries again).
void delete_markers_then_forget(const RemoteBackupStore& store, const DbPool& db,
                                const std::vector<std::string>& markers,
                                const std::vector<std::string>& record_ids,
                                std::string_view log_target) {
  // The rows go all or none: with markers a and b, if b fails then a is already gone and every id
  // stays. An empty list goes straight to forgetting the rows.
  for (const std::string& marker : markers) {
    if (auto deleted = store.remove(marker); !deleted) {
      base::log::debug(log_target, "Could not delete {}: {}", marker, deleted.error().display());
      return;
    }
  }
  auto lease = db.acquire();
  if (!lease) return;
  for (const std::string& id : record_ids) (void)forget_remote_upload(**lease, id);
}

// Best effort: a failure is logged or passed over and the next entry is tried. A stop is looked
// for before each entry's requests, so what remains waits for another sweep.
void sweep_leftovers(const RemoteBackupStore& store, const DbPool& db, const RemoteSweep& sweep,
                     std::string_view log_target) {
  for (const std::string& name : sweep.temporaries) {
    if (store.stopped()) return;
    if (auto deleted = store.remove(name); !deleted)
      base::log::debug(log_target, "Could not delete {} left by an earlier run: {}", name,
                       deleted.error().display());
  }
  // Without a lease only these record updates are skipped; the deletions below still go ahead.
  if (auto lease = db.acquire()) {
    for (const std::string& id : sweep.found_whole)
      (void)set_remote_upload_state(**lease, id, upload_state::kKept);
    for (const RemoteBackupUploadRow& row : sweep.earlier) (void)record_remote_upload(**lease, row);
  }
  // A withdrawn upload's marker names no bundle of its own.
  for (const RemoteSweep::Check& check : sweep.withdrawn) {
    if (store.stopped()) return;
    delete_markers_then_forget(store, db, check.markers, {check.record_id}, log_target);
  }
  // Each judged again by a lookup of its own bundle: a listing may leave
  // out files that are there (a server that cannot read one entry may end
  // its answer there, as well-formed as a whole one: rclone does so just
  // after an upload to it was cut short), or give a size it has since
  // changed.
  for (const RemoteSweep::Check& check : sweep.unlisted) {
    if (store.stopped()) return;
    const auto size = store.bundle_size(check.bundle);
    // Only a definite "not there" goes on. A failed look-up proves nothing, and a size, even -1,
    // means that the file exists and still needs its marker.
    if (!size || size->has_value()) continue;
    delete_markers_then_forget(store, db, check.markers, {check.record_id}, log_target);
  }
  for (const RemoteSweep::Check& check : sweep.not_as_sent) {
    if (store.stopped()) return;
    const auto size = store.bundle_size(check.bundle);
    // With 1000 bytes sent, a size of 400 or 0 goes on to the clean-up; 1000 (whole by now), -1
    // (no size given), a missing file or a failed look-up leaves everything as it is.
    if (!size || !size->has_value() || **size < 0 || **size == check.size_sent) continue;
    // Otherwise the file stays under its name and only the markers and the row of this check go.
    if (check.delete_bundle) {
      if (auto deleted = store.remove(check.bundle); !deleted) {
        base::log::debug(log_target, "Could not delete the cut upload {}: {}", check.bundle,
                         deleted.error().display());
        // The marker and the row stay with the bundle, so that it can still be recognised as this
        // upload.
        continue;
      }
      base::log::info(log_target, "Deleted {}, an upload of this home's cut short ({} of {} bytes)",
                      check.bundle, **size, check.size_sent);
    }
    delete_markers_then_forget(store, db, check.markers, {check.record_id}, log_target);
  }
}

}  // namespace

Result<RemoteOwnership> judge_remote_store(const RemoteBackupStore& store, const DbPool& db,
                                           std::string_view home_id,
                                           const std::vector<std::string>& former_ids) {
  std::vector<std::string> other_files;
  auto listed = TRY(store.list(&other_files));
  std::vector<RemoteBackupUploadRow> record;
  bool full = false;
  {
    auto lease = TRY(db.acquire());
    const RemoteUploadScope scope = store.scope();
    record = TRY(load_remote_uploads(*lease, scope));
    // Counted before rows of other addresses are added below, so those cannot make this scope's
    // record look full.
    full = record.size() >= kMaxRemoteUploadsPerTarget;
    std::set<std::string> named;  // the uploads the markers here name
    for (const std::string& file : other_files)
      if (auto marker = parse_remote_backup_owner_marker(file); marker && marker->upload_id)
        named.insert(std::move(*marker->upload_id));
    if (!named.empty()) {
      // Seeded with the ids already loaded, so a row that is found in both places is added once
      // and this scope's copy wins.
      std::set<std::string> held;
      for (const RemoteBackupUploadRow& row : record) held.insert(row.id);
      for (RemoteBackupUploadRow& row : TRY(load_remote_uploads_elsewhere(*lease, scope)))
        if (row.marker == upload_marker::kUpload && named.contains(row.id) &&
            held.insert(row.id).second)
          record.push_back(std::move(row));
    }
  }
  return RemoteOwnership(std::move(listed), other_files, std::string(home_id), std::move(record),
                         former_ids, full);
}

void tidy_remote_store(const RemoteBackupStore& store, const DbPool& db, std::string_view home_id,
                       const std::vector<std::string>& former_ids, std::uint32_t keep,
                       std::string_view log_target, std::string_view label, std::string_view made) {
  // Judged once, before the sweep; a failure here ends the tidying without touching the store.
  auto judged = judge_remote_store(store, db, home_id, former_ids);
  if (!judged) return;
  const RemoteSweep sweep = judged->sweep(store.scope(), store.bundles_land_whole());
  sweep_leftovers(store, db, sweep, log_target);
  // The sweep changed nothing of whose a bundle is: it touched only what
  // is not this home's whole bundle, and recorded what already was.
  for (OwnBundleFiles doomed : judged->past_retention(keep, made)) {
    // Rows the sweep has just recorded are not in the record that was judged, so their ids are
    // added here by name; otherwise they would outlive the bundle.
    for (const RemoteBackupUploadRow& row : sweep.earlier)
      if (row.file_name == doomed.bundle) doomed.record_ids.push_back(row.id);
    if (store.stopped()) return;
    if (auto deleted = store.remove(doomed.bundle); !deleted) {
      base::log::warn(log_target, "Failed to clean up old {} backup {}: {}", label, doomed.bundle,
                      deleted.error().display());
      // Markers and rows stay with a bundle that could not be deleted, and the next one is still
      // tried.
      continue;
    }
    delete_markers_then_forget(store, db, doomed.markers, doomed.record_ids, log_target);
  }
}

Result<void> delete_remote_bundle(const RemoteBackupStore& store, const DbPool& db,
                                  std::string_view home_id, std::string_view name) {
  TRY(store.remove(name));
  // Built from the home and the name alone, so it is tried even when the record cannot be read or
  // has no row for the bundle.
  std::vector<std::string> markers = {earlier_owner_marker(home_id, name)};
  std::vector<std::string> ids;
  if (auto lease = db.acquire()) {
    if (auto record = load_remote_uploads(**lease, store.scope())) {
      for (const RemoteBackupUploadRow& row : *record) {
        if (row.file_name != name) continue;
        ids.push_back(row.id);
        if (row.marker == upload_marker::kUpload)
          markers.push_back(remote_upload_marker(name, row.home_id, row.id, row.size));
      }
    }
  }
  // Unlike in the sweep, a marker that cannot be deleted does not keep its row: the bundle itself
  // is already gone.
  for (const std::string& marker : markers) (void)store.remove(marker);
  if (auto lease = db.acquire())
    for (const std::string& id : ids) (void)forget_remote_upload(**lease, id);
  return {};
}

Result<std::optional<RestoredBundle>> find_bundle_to_restore(
    const RemoteBackupStore& store, const DbPool& db, std::string_view home_id,
    const std::vector<std::string>& former_ids, std::string_view name) {
  // A listing or record that cannot be read is returned as an error, which keeps it apart from the
  // empty result for a name that is not listed.
  const RemoteOwnership judged = TRY(judge_remote_store(store, db, home_id, former_ids));
  for (const RemoteBackupInfo& backup : judged.backups())
    if (backup.file_name == name)
      return RestoredBundle{backup, judged.restored_row(store.scope(), name)};
  return std::nullopt;
}

}  // namespace tarsk::core
