#pragma once

// The stored-file repository: the rows of `stored_files`. Every operation
// runs on the caller's connection, inside the caller's transaction when one
// is open. Failures of the database layer are the Database variant.
//
// Writers and deleters of stored files hold the stored-file lock
// (core/stored_file_lock.hpp) across their transaction and the file steps
// after it; the reads here take no lock.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/types/attachment.hpp"
#include "core/types/stored_file.hpp"

namespace tarsk::core {

// NotFound "StoredFile {id}" without a row.
Result<StoredFile> get_stored_file(base::sqlite::Connection& conn, std::string_view id);

// A row whose `storage_path` equals the text exactly (any one when several
// do), or none.
Result<std::optional<StoredFile>> find_stored_file_by_path(base::sqlite::Connection& conn,
                                                           std::string_view storage_path);

// The earliest inserted row with that content hash, or none.
Result<std::optional<StoredFile>> find_stored_file_by_hash(base::sqlite::Connection& conn,
                                                           std::string_view hash);

// Every row, newest `created_at` first; rows of the same second keep no
// defined order.
Result<std::vector<StoredFile>> list_stored_files(base::sqlite::Connection& conn);

// The rows of one conversation, newest first; rows without a conversation
// never appear.
Result<std::vector<StoredFile>> list_conversation_stored_files(base::sqlite::Connection& conn,
                                                               std::string_view conversation_id);

// The rows whose ids are among `ids`, in one query, in no defined order; ids
// without a row are left out and an id given twice gives one row.
Result<std::vector<StoredFile>> get_stored_files_by_ids(base::sqlite::Connection& conn,
                                                        std::span<const std::string> ids);

// Inserts a row with the seven values of `file` as given (`created_at` is
// ignored: the column default fills it) and returns the row as stored.
Result<StoredFile> insert_stored_file(base::sqlite::Connection& conn, const StoredFile& file);

// The attachment a message carries for a stored row: its id, type, name,
// path and size.
Attachment attachment_for_stored_file(const StoredFile& row);

}  // namespace tarsk::core
