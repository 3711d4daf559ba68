#pragma once

// The names of bundles kept in a remote store (WebDAV folder or S3 prefix)
// and the rules both stores share: which names are bundles, whose computer
// wrote one, the listing order, the names a command may address, and which
// bundles retention removes.
//
// A remote bundle is named "tarsk-backup-{local %Y%m%d_%H%M%S}.{host}.zip"
// (`backup_file_name`, core/backup/backup_bundle.hpp). The home that wrote
// it (core/backup/home_identity.hpp) is recorded beside it, without a change
// to its name, by its owner marker: ".tarsk-home.{home id}.{bundle name}",
// a file of its own in the same folder or prefix (it holds the home id and a
// line feed), which the listing the prune makes anyway returns, so that
// telling a home's bundles from another's costs no request of its own. A run
// puts the marker before the bundle and removes it when the bundle does not
// land; the prune deletes a bundle's marker after the bundle. A WebDAV run
// uploads its bundle under a temporary name that carries the home's id as
// well, ".tarsk-upload-{home id}.{uuid}.zip", so that what a killed run left
// is known to be the home's: each later run of the home deletes those, and
// the home's markers whose bundle is gone (`remote_leftovers_of`).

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

// The owner marker of `bundle` for the home `home_id`.
std::string remote_backup_owner_marker(std::string_view home_id, std::string_view bundle);

// The home id of an owner marker's name, and the bundle it names; none for
// a name that is not a marker.
struct OwnerMarker {
  std::string home_id;
  std::string bundle;
};
std::optional<OwnerMarker> parse_remote_backup_owner_marker(std::string_view name);

// Whose a listed bundle is, by the markers among the listing's other names:
// this home's (its marker is there), another's (only other homes' markers,
// a former id of this home's included), or unknown (no marker: written
// before homes had ids, or by a run cut short; or this home's marker and
// another home's, not one of `former_ids`, both: a run killed after its
// marker leaves it for a name that another home's run then takes, and which
// of the two wrote the bundle is not known). `home_id` is the marker's id
// (this home's when it has one), none for unknown.
struct RemoteBackupOwner {
  enum class Kind { This, Other, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<std::string> home_id;
};
// For each of `backups`, in order.
std::vector<RemoteBackupOwner> remote_backup_owners(
    const std::vector<RemoteBackupInfo>& backups, const std::vector<std::string>& other_files,
    std::string_view home_id, const std::vector<std::string>& former_ids = {});
// "this", "other" or "unknown".
std::string_view remote_backup_owner_text(RemoteBackupOwner::Kind kind);

// The listing a remote list command answers: the bundles, each with whose
// it is (`remote_backup_owners`).
std::string remote_backup_listing_json(const std::vector<RemoteBackupInfo>& backups,
                                       const std::vector<std::string>& other_files,
                                       std::string_view home_id,
                                       const std::vector<std::string>& former_ids = {});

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
// ".tarsk-upload-{home id}.{uuid}.zip", a fresh uuid each call.
std::string remote_upload_temporary_name(std::string_view home_id);

// What earlier runs of the home `home_id` left in a remote store, among
// `other_files` (the listing's names that are not bundles): its upload
// temporaries, and its owner markers whose bundle is not among `backups`
// (the bundle never came, or went another way). No run of the home is under
// way but the caller's (one at a time, and one program per home), whose own
// bundle has landed already, so nothing of a run still going is taken; the
// names of other homes, and temporaries without a home id (earlier
// versions'), never are.
std::vector<std::string> remote_leftovers_of(const std::vector<RemoteBackupInfo>& backups,
                                             const std::vector<std::string>& other_files,
                                             std::string_view home_id);

// The bundles a home adopts: of `backups`, those with an owner marker of one
// of `former_ids` among `other_files` and none of `home_id`, each with those
// former markers' names (which the adoption replaces with one of its own).
struct BundleToAdopt {
  std::string bundle;
  std::vector<std::string> former_markers;
};
std::vector<BundleToAdopt> remote_bundles_to_adopt(const std::vector<RemoteBackupInfo>& backups,
                                                   const std::vector<std::string>& other_files,
                                                   std::string_view home_id,
                                                   const std::vector<std::string>& former_ids);

// Retention of one home's bundles: of `backups` (a listing, newest first)
// those whose owner marker of `home_id` is among `other_files` (the
// listing's names that are not bundles), the ones after the first `keep`,
// in list order. Bundles of other homes, bundles without a marker
// (written before homes had ids, or by a run that never finished), and
// bundles that carry another home's marker too (not one of `former_ids`:
// unknown, as `remote_backup_owners` says) are never chosen, nor counted.
// `keep` 0 chooses none.
std::vector<std::string> remote_backups_past_retention(
    const std::vector<RemoteBackupInfo>& backups, const std::vector<std::string>& other_files,
    std::string_view home_id, std::uint32_t keep, const std::vector<std::string>& former_ids = {});

}  // namespace tarsk::core
