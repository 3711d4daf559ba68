#pragma once

// The names of bundles kept in a remote store (WebDAV folder or S3 prefix)
// and the rules both stores share: which names are bundles, whose computer
// wrote one, the listing order, the names a command may address, and the
// names of the files a run puts beside its bundle.
//
// A remote bundle is named "tarsk-backup-{local %Y%m%d_%H%M%S}.{host}.zip"
// (`backup_file_name`, core/backup/backup_bundle.hpp). Beside it, without a
// change to its name, the run that sent it puts its owner marker, a file of
// its own in the same folder or prefix, named after the upload:
// ".tarsk-owner.{bundle}.{home id}.{upload id}.{size}", the size being the
// bytes sent (the marker goes up before the bundle, so it is known before
// the bundle is whole). Which bundles are a home's own is its record's to
// say (core/backup/remote_ownership.hpp); the marker is the second witness,
// and the listing the prune makes anyway returns it, so that it costs no
// request of its own. Earlier versions named a marker after the home only,
// ".tarsk-home.{home id}.{bundle}"; such markers are still read. A WebDAV
// run uploads its bundle under a temporary name that carries the home's id
// and the upload's, ".tarsk-upload-{home id}.{upload id}.zip", so that what
// a killed run left is known to be that upload's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types/remote_backup.hpp"

namespace tarsk::core {

// How long the clean-up of a failed or stopped run may take on the server
// in all (each request of it within what is left): what it could not delete
// is left for a later run's sweep (`remote_leftovers_of`).
inline constexpr std::chrono::seconds kRemoteCleanupTime{5};

// Starts with "tarsk-backup-" and ends with ".zip", both case-sensitive.
bool is_remote_backup_name(std::string_view name);

// The host part of a bundle name: every trailing ".zip" removed, then what
// follows the first "." after the "tarsk-backup-" prefix (possibly empty,
// possibly holding more dots); "unknown" when what is left is shorter than
// the prefix, does not start with it, or has no "." after it.
std::string hostname_from_backup_name(std::string_view name);

// By file name, descending byte order (newest first); stable, so equal
// names keep the store's order.
void sort_remote_backups(std::vector<RemoteBackupInfo>& backups);

// A name a restore or delete may address: one plain file name, not empty,
// not "." or "..", without a control character (below U+0020, or U+007F; a
// listing decodes "%00" in an href to NUL) and without any byte of
// `forbidden` (by default "/", "\", ":" and, for names that go into a URL
// as they stand, "%", "?" and "#"). Else Validation "Invalid backup file
// name: {name}", each control character of the name shown as "\xNN".
inline constexpr std::string_view kWebDavNameForbidden = "/\\:%?#";
inline constexpr std::string_view kS3NameForbidden = "/\\:";
Result<void> check_remote_backup_file_name(std::string_view name,
                                           std::string_view forbidden = kWebDavNameForbidden);

// The owner marker of one upload of `bundle`:
// ".tarsk-owner.{bundle}.{home id}.{upload id}.{size}".
std::string remote_upload_marker(std::string_view bundle, std::string_view home_id,
                                 std::string_view upload_id, std::int64_t size);
// What every marker of `bundle` of this form begins with (an S3 listing
// of it finds them all).
std::string remote_upload_marker_prefix(std::string_view bundle);
// An earlier version's owner marker of `bundle` for the home `home_id`:
// ".tarsk-home.{home id}.{bundle}".
std::string earlier_owner_marker(std::string_view home_id, std::string_view bundle);

// An owner marker's name read back: the bundle it names, the home's id, and
// for a marker of an upload its id and the size sent (none for an earlier
// version's). None for a name that is not a marker: an upload's needs two
// uuids, a size in decimal digits (at most 18) and a bundle's name; an
// earlier one a home id without "." and something after it.
struct OwnerMarker {
  std::string bundle;
  std::string home_id;
  std::optional<std::string> upload_id;
  std::optional<std::int64_t> size;
};
std::optional<OwnerMarker> parse_remote_backup_owner_marker(std::string_view name);

// The bundle name of the next second: "tarsk-backup-{stamp + 1 s}{rest}"
// for a name "tarsk-backup-{%Y%m%d_%H%M%S}{rest}" (the date carried over as
// a calendar does); none for a name not of that form.
std::optional<std::string> next_backup_file_name(std::string_view name);
// How many names a run tries (the one it made, then the seconds after it)
// before it fails saying a backup of that name exists.
inline constexpr int kBackupNameAttempts = 60;

// The names a run tries in turn: the one it made, then the seconds after
// it, kBackupNameAttempts in all.
class BackupNameCandidates {
 public:
  explicit BackupNameCandidates(std::string_view first) : name_(first) {}
  // The next name to try; none once they are used up.
  std::optional<std::string> next();

 private:
  std::string name_;
  int given_ = 0;
};

// A WebDAV run's temporary name for its bundle:
// ".tarsk-upload-{home id}.{upload id}.zip".
std::string remote_upload_temporary_name(std::string_view home_id, std::string_view upload_id);
// The upload id of a temporary of the home `home_id`; none for another
// name.
std::optional<std::string> remote_upload_temporary_id(std::string_view name,
                                                      std::string_view home_id);

}  // namespace tarsk::core
