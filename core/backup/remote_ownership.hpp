#pragma once

// Whose each bundle of a remote store is, for one home, and what its runs
// may therefore prune and sweep: decided by the home's record of what it
// sent (core/backup/remote_upload_record.hpp), with the owner markers the
// listing returns (core/backup/remote_backup_names.hpp) as second witness;
// never by the home's path or its machine's id, nor by a clock.
//
// A bundle is this home's when a row of its own (its id's, or adopted)
// names it, its listed size is the size that row sent, and no marker beside
// it speaks for another upload (a marker of another upload, of this home's
// id or another's, or an earlier version's marker of another home). A row
// of another home's (a copy's history from before the copy, a restored
// bundle's and its home's) makes the bundle "inherited" instead: listed as
// such, never pruned nor swept. A bundle cut short (an S3 object shorter
// than what was sent), or replaced by another home's under the same name (a
// server that ignores a condition), is never counted as this home's. A
// bundle written before the record existed counts as this home's when its
// only markers are an earlier version's of this home's id (or of one of its
// former ids alongside): the sweep then records it. A bundle whose only
// marker is an upload's of this home's id at its listed size, while the
// record is full (its bound dropped the oldest rows), is this home's too.
//
// Rows of another address of the same store (`http://127.0.0.1:…` then
// `http://localhost:…`, another prefix spelling of one bucket) count where
// a marker here names their upload: the store is the one they were sent to.
//
// Not this home's: another's ("other", with its home id) when exactly one
// marker names it at its listed size (or an earlier version's markers of
// other homes only, the first named); else not known ("unknown": no
// marker, markers of several uploads, a marker of a size that is not the
// listed one, this home's record contradicted by another's marker). No
// home prunes a bundle that is not known.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/backup/remote_backup_names.hpp"
#include "core/backup/remote_upload_record.hpp"
#include "core/entity/remote_backup_uploads.hpp"
#include "core/types/remote_backup.hpp"

namespace tarsk::core {

struct RemoteBackupOwner {
  enum class Kind { This, Inherited, Other, Unknown };
  Kind kind = Kind::Unknown;
  // The home id the record or the marker names; none when not known.
  std::optional<std::string> home_id;
};
// "this", "inherited", "other" or "unknown".
std::string_view remote_backup_owner_text(RemoteBackupOwner::Kind kind);

// What a sweep of the home's own leftovers does, once the run's own bundle
// is up (no other run of the home is under way).
struct RemoteSweep {
  // Temporaries of the home's recorded uploads: deleted.
  std::vector<std::string> temporaries;
  // Rows still "sending" whose bundle is there whole: made "kept".
  std::vector<std::string> found_whole;
  // A row whose bundle is not as it sent it. Each is looked up on its own
  // first (a listing may leave out what is there, or lag), and acted on only
  // when that lookup agrees: `delete_bundle` (a cut upload of the home's
  // own: an S3 object under the name, only the upload's marker beside it, of
  // another size than was sent) deletes the object, then the upload's
  // markers go and the row is forgotten.
  struct Check {
    std::string record_id;
    std::string bundle;
    std::int64_t size_sent = 0;
    std::vector<std::string> markers;
    bool delete_bundle = false;
  };
  // Not in the listing: acted on once a lookup does not find it.
  std::vector<Check> unlisted;
  // Listed at another size: acted on once a lookup finds that size still.
  std::vector<Check> not_as_sent;
  // Withdrawn uploads (another's bundle holds the name): their markers
  // deleted, then their rows forgotten; nothing else.
  std::vector<Check> withdrawn;
  // Bundles that are this home's by an earlier version's marker alone: to
  // be recorded.
  std::vector<RemoteBackupUploadRow> earlier;
};

// A bundle this home's keep or a deletion by hand removes, with the files
// and rows that go after it: its markers that speak for this home, and the
// record's rows of it.
struct OwnBundleFiles {
  std::string bundle;
  std::vector<std::string> markers;
  std::vector<std::string> record_ids;
};

// A bundle an earlier version's marker of a former id of this home names,
// and nothing of this home's: what `adopt_former_backups` may take.
struct FormerBundle {
  std::string bundle;
  std::string former_id;
  std::int64_t size = 0;
};

class RemoteOwnership {
 public:
  // `backups` a listing (newest first), `other_files` its other names,
  // `record` the home's record of this store, newest first (with the rows
  // of its other addresses that a marker here names,
  // `judge_remote_store`); `record_full`: the bound dropped rows of it.
  RemoteOwnership(std::vector<RemoteBackupInfo> backups,
                  const std::vector<std::string>& other_files, std::string home_id,
                  std::vector<RemoteBackupUploadRow> record,
                  std::vector<std::string> former_ids = {}, bool record_full = false);

  const std::vector<RemoteBackupInfo>& backups() const { return backups_; }
  // For each of `backups`, in order.
  std::vector<RemoteBackupOwner> owners() const;
  // The listing a list command answers: the bundles, each with its owner.
  std::string listing_json() const;

  // This home's bundles past the newest `keep`, newest first by the order
  // the record has them in (the order they were sent, never the time in
  // their names), those without a row after them; `spare` (the bundle the
  // run made) is always kept and counted. `keep` 0 chooses none.
  std::vector<OwnBundleFiles> past_retention(std::uint32_t keep, std::string_view spare = {}) const;
  // What goes with `bundle` when it is deleted by hand.
  OwnBundleFiles own_files_of(std::string_view bundle) const;
  // `bundles_land_whole`: a bundle reaches its name only whole (WebDAV's
  // move), so an object there of another size is never a cut upload.
  RemoteSweep sweep(const RemoteUploadScope& scope, bool bundles_land_whole) const;
  // The record's row that a restore of `bundle` adds for the restored home:
  // none when the bundle is this home's already, or not known whose it is.
  std::optional<RemoteBackupUploadRow> restored_row(const RemoteUploadScope& scope,
                                                    std::string_view bundle) const;
  std::vector<FormerBundle> former_bundles() const;
  // The rows of the bundles this home inherited (listed "inherited"): what
  // `adopt_former_backups` takes over.
  std::vector<RemoteBackupUploadRow> inherited_rows() const;

 private:
  struct Seen {
    OwnerMarker marker;
    std::string file;  // the marker's name
  };
  enum class Why { Record, Earlier, Marker, Inherited, None };
  struct Decision {
    RemoteBackupOwner owner;
    Why why = Why::None;
  };
  Decision decide(std::size_t index) const;
  bool vouches(const OwnerMarker& marker, const RemoteBackupUploadRow& row) const;
  bool is_former(std::string_view id) const;
  bool own(const RemoteBackupUploadRow& row) const;
  const std::vector<Seen>& markers_of(std::string_view bundle) const;
  std::vector<const RemoteBackupUploadRow*> rows_of(std::string_view bundle) const;
  std::vector<std::string> marker_files_of(std::string_view bundle, const Decision& decision) const;

  std::vector<RemoteBackupInfo> backups_;
  std::string home_id_;
  std::vector<RemoteBackupUploadRow> record_;
  std::vector<std::string> former_ids_;
  bool record_full_ = false;
  std::unordered_map<std::string, std::vector<Seen>> markers_;
  std::vector<std::string> temporaries_;  // this home's, by name
};

}  // namespace tarsk::core
