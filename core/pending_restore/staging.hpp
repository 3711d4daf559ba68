#pragma once

// Restore staging: a backup source (a bundle, or a bare database file)
// becomes `.pending-restore` in the home folder, a verified payload and its
// manifest, published with one rename that never replaces, for the next
// start to apply before the database opens. Nothing live changes here.
//
// The folder is built as `.pending-restore.{restore id}.migrating` (created
// exclusively) and removed with everything in it on every failure. An empty
// source is refused (Validation "Restore source is empty: {source}"). A
// bundle goes through `verify_backup_bundle`; any other source is copied as
// the database. A staged `master.key` must be 32 bytes.
//
// The staged database must be one the program can start on: it opens as
// SQLite (else the labelled "prepare pending restore statement: …"),
// `PRAGMA quick_check(1)` says "ok" (Validation "Pending restore database
// quick_check failed: {text}"), it holds the migration ledger with at least
// one row (Validation "Pending restore database is not a Tarsk database"),
// and the ledger names no migration this build lacks (Validation "Pending
// restore database was written by a newer version of Tarsk").
//
// The documents root stays the user's: the staged database's
// `documents_root_override` setting is taken only when it is the documents
// root in use or the fallback (the platform default) root; any other value
// keeps the root in use, with the warning "Restored documents root override
// is not this computer's documents root; keeping the current one". Without
// an override the fallback root applies.
//
// The staged database's backup list keeps the backups that still exist:
// its rows whose file is gone are removed, and the rows the context hands
// over (the running program's rows whose file exists) are written in,
// replacing a row of the same id. The database is changed only when there is
// something to change, before the payload is listed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/entity/backup_manifests.hpp"
#include "core/error.hpp"
#include "core/pending_restore/restore_manifest.hpp"

namespace tarsk::core::pending_restore {

// What the running program tells staging about itself.
struct StagingContext {
  // The documents root in use; none: the fallback root is the one in use.
  std::optional<std::filesystem::path> current_documents_root;
  // Backup rows the restored database keeps (placeholder paths as stored).
  std::vector<BackupManifestRow> kept_backups;
};

Result<void> stage_pending_restore(const std::filesystem::path& source,
                                   const std::filesystem::path& home,
                                   const std::filesystem::path& fallback_documents_root,
                                   const StagingContext& context = {});

// Whether the file begins with a ZIP signature (one read of 4 bytes). Io.
Result<bool> is_zip_file(const std::filesystem::path& path);

struct RestoredDocumentsRoot {
  std::filesystem::path documents_root;
  std::optional<std::filesystem::path> documents_root_override;
};

// `current_root` none: the fallback root is the one in use.
Result<RestoredDocumentsRoot> read_restored_documents_root(
    const std::filesystem::path& database, const std::filesystem::path& fallback_root,
    const std::optional<std::filesystem::path>& current_root = std::nullopt);

// The candidate made canonical up to its nearest existing ancestor, the
// missing levels appended. The folders are not created.
Result<std::filesystem::path> check_documents_root_path(const std::filesystem::path& candidate);

// Every regular file under the payload folder, sorted component by
// component (bytes), with its size and digest. Links are refused.
Result<std::vector<PayloadFile>> list_restore_payload(const std::filesystem::path& payload);

}  // namespace tarsk::core::pending_restore
