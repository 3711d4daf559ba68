#pragma once

// The files page's clean-up of a stored-file record whose file is gone.
//
// Unlike the guarded removal (media_references.hpp) it does not wait for
// chat messages and drawings to let go of the file: their media links are
// already broken. It still refuses a file that an external-agent message
// names or that the tray icon uses, and a record whose file is still on disk
// (the link would break by this removal, not before it).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"

namespace tarsk::core {

// Under the stored-file lock (a caller must not hold it), in one transaction:
// refuses the record when an `acp_messages` row refers to it (Validation
// "Stored file {id} is still referenced by an ACP message"; a message whose
// references cannot be collected fails with that collection's error), when
// it is the tray icon (Validation "tray_icon_in_use"), when there is no row
// (NotFound "StoredFile {id}") or when its file is present (Validation
// "Stored file {id} is still present on disk"); otherwise deletes the row,
// commits, and then removes the file when no other row names its storage
// path. The error is the final text for the user:
//   "Failed to force-remove stored file record {id}: {error}; rollback error: {rollback|none}"
//   "Failed to commit force-removal of stored file record {id}: {error}"
//   "Stored file record {id} was removed, but backing file cleanup failed for {path}: {error}"
// and the database error's display text when the transaction cannot begin.
std::expected<void, std::string> force_remove_stored_file_record(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view id);

}  // namespace tarsk::core
