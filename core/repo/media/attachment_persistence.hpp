#pragma once

// The attachments of a new message become stored files and rows, and the
// files written by an operation that then failed are removed again.
//
// The caller's protocol, the same for every producer of stored files:
//
//   TRY(ensure_documents_dirs());
//   const auto lock = acquire_stored_file_lock();
//   auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
//   std::vector<std::string> written;
//   auto attachments = persist_attachment_file(conn, root, inputs, conversation_id, written);
//   if (!attachments) {
//     tx.rollback();
//     auto warnings = remove_unclaimed_attachment_files(conn, root, written);
//     ...
//   }
//   TRY(tx.commit());
//
// The lock is held from before the transaction until after the clean-up, so
// that no other operation claims or removes a written file in between.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/types/attachment.hpp"

namespace tarsk::core {

// The MIME type recorded for an attachment: the declared type (trimmed)
// in lower case when it is an image type; else the image type of the name's
// extension; else the trimmed declared type as it stands; else
// "application/octet-stream".
std::string attachment_mime_type(std::string_view file_name, std::string_view declared_type);

// Every input is validated and decoded first (validate_attachment_metadata:
// nothing is written when one fails). Then for each input in order: the bytes
// go to the file store, a path the store newly wrote is appended to
// `written_paths` (a reused file is not, so a clean-up never removes a file
// that was there before), and a new row with a fresh id is inserted (also
// when the file was reused: rows are never shared between attachments). The
// first failure of a store or an insert ends the operation; the rows so far
// are in the caller's transaction and the written files in `written_paths`.
Result<std::vector<Attachment>> persist_attachment_file(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::span<const AttachmentInput> inputs, const std::optional<std::string>& conversation_id,
    std::vector<std::string>& written_paths);

// After a failed operation and its rollback: removes each written file that
// no row names. Never fails; each problem is one warning line,
// "failed to inspect {path}: {error}" or "failed to remove {path}: {error}".
std::vector<std::string> remove_unclaimed_attachment_files(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::span<const std::string> paths);

// The same clean-up under the name the inline-media persistence uses.
inline std::vector<std::string> remove_unclaimed_media_files(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::span<const std::string> paths) {
  return remove_unclaimed_attachment_files(conn, documents_root, paths);
}

}  // namespace tarsk::core
