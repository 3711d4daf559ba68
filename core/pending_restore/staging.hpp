#pragma once

// Restore staging: a backup source (a bundle, or a bare database file)
// becomes `.pending-restore` in the home folder, a verified payload and its
// manifest, published with one rename that never replaces, for the next
// start to apply before the database opens. Nothing live changes here.
//
// The folder is built as `.pending-restore.{restore id}.migrating` (created
// exclusively) and removed with everything in it on every failure. A
// bundle goes through `verify_backup_bundle`; any other source is copied as
// the database. A staged `master.key` must be 32 bytes. The documents root
// comes from the staged database's `documents_root_override` setting when
// that names an existing absolute folder (else the fallback, with a warning
// when a value was there but unusable). A database whose migration ledger
// names a migration this build does not know is refused: the program could
// not open it after the restore.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/pending_restore/restore_manifest.hpp"

namespace tarsk::core::pending_restore {

Result<void> stage_pending_restore(const std::filesystem::path& source,
                                   const std::filesystem::path& home,
                                   const std::filesystem::path& fallback_documents_root);

// Whether the file begins with a ZIP signature (one read of 4 bytes). Io.
Result<bool> is_zip_file(const std::filesystem::path& path);

struct RestoredDocumentsRoot {
  std::filesystem::path documents_root;
  std::optional<std::filesystem::path> documents_root_override;
};

Result<RestoredDocumentsRoot> read_restored_documents_root(
    const std::filesystem::path& database, const std::filesystem::path& fallback_root);

// The candidate made canonical up to its nearest existing ancestor, the
// missing levels appended. The folders are not created.
Result<std::filesystem::path> check_documents_root_path(const std::filesystem::path& candidate);

// Every regular file under the payload folder, sorted component by
// component (bytes), with its size and digest. Links are refused.
Result<std::vector<PayloadFile>> list_restore_payload(const std::filesystem::path& payload);

}  // namespace tarsk::core::pending_restore
