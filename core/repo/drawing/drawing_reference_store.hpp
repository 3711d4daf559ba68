#pragma once

// Storing an uploaded drawing reference (or mask) once per content. Under
// the stored-file lock the bytes go to the file store, then the rows with the
// same hash decide what stands for the upload:
//   no row                      a new row on the stored path;
//   a row on another path       the copy just stored is redundant: removed
//                               unless a row names its path;
//   a row of a conversation     a new row of the upload's own on that row's
//                               path (a chat's file never changes owner);
//   any other row               that row, unchanged, nothing written.
// An existing row is never changed or removed; the only file removed is the
// copy this call wrote itself.
//
//   auto lease = TRY(db.acquire());                // the connection before the lock
//   auto file = store_drawing_reference(*lease, root, bytes, name, mime);
//   if (!file) return file.error();                // one text
//
// The caller checks the bytes first: the image is decoded outside the lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/types/stored_file.hpp"

namespace tarsk::core {

// The look-ups and writes the deduplication makes, the repository's own by
// default; a test replaces one to make it fail.
struct DrawingReferenceSteps {
  std::function<Result<std::optional<StoredFile>>(base::sqlite::Connection&, std::string_view hash)>
      find_by_hash;
  std::function<Result<std::optional<StoredFile>>(base::sqlite::Connection&, std::string_view path)>
      find_by_path;
  std::function<Result<StoredFile>(base::sqlite::Connection&, const StoredFile&)> insert;
  std::function<Result<void>(const std::filesystem::path& root, std::string_view path)>
      delete_bytes;

  DrawingReferenceSteps();
};

// Takes the stored-file lock for the whole call. Errors, each one text:
//   the store's own display text (nothing new kept);
//   "Failed to inspect drawing file deduplication: {error}; cleanup error: {outcome}";
//   "Failed to register drawing reference: {error}; cleanup error: {outcome}";
//   "Failed to inspect duplicate drawing file {path}: {error}; cleanup error: {outcome}";
//   the display text of a failed removal of the redundant copy;
//   "Failed to register drawing reference: {error}" (the row beside a
//   conversation's row; no cleanup).
// The cleanup outcome is "none", or the display text of the failed question
// or removal of the copy this call wrote.
std::expected<StoredFile, std::string> store_drawing_reference(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view bytes, std::string_view file_name, std::string_view mime_type,
    const DrawingReferenceSteps& steps = {});

}  // namespace tarsk::core
