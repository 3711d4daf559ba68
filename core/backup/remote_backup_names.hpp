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
// land; the prune deletes a bundle's marker after the bundle.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types/remote_backup.hpp"

namespace tarsk::core {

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

// Retention of one home's bundles: of `backups` (a listing, newest first)
// those whose owner marker of `home_id` is among `other_files` (the
// listing's names that are not bundles), the ones after the first `keep`,
// in list order. Bundles of other homes, and bundles without a marker
// (written before homes had ids, or by a run that never finished), are
// never chosen. `keep` 0 chooses none.
std::vector<std::string> remote_backups_past_retention(const std::vector<RemoteBackupInfo>& backups,
                                                       const std::vector<std::string>& other_files,
                                                       std::string_view home_id,
                                                       std::uint32_t keep);

}  // namespace tarsk::core
