/*
 * Stores attachment bytes below a documents root and records each one as a stored file row.
 * Persisting reports the paths it newly wrote, and the removal function takes such paths and
 * deletes the files that no row claims.
 */
#include "core/repo/media/attachment_persistence.hpp"

#include <cstdint>

#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/file_store.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/stored_file_paths.hpp"
#include "core/types/attachment_checks.hpp"

namespace tarsk::core {

// A declared image type wins over the extension; otherwise the extension wins over the declared
// type. With neither, the result is application/octet-stream.
std::string attachment_mime_type(std::string_view file_name, std::string_view declared_type) {
  const std::string_view declared = base::unicode::trim_white_space(declared_type);
  if (is_image_mime(declared)) return base::unicode::ascii_lowercase(declared);
  if (auto by_extension = mime_for_extension(file_name)) return std::string(*by_extension);
  if (!declared.empty()) return std::string(declared);
  return "application/octet-stream";
}

Result<std::vector<Attachment>> persist_attachment_file(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::span<const AttachmentInput> inputs, const std::optional<std::string>& conversation_id,
    std::vector<std::string>& written_paths) {
  // All inputs are validated before the first file is written. decoded[i] holds the bytes of
  // inputs[i].
  const auto decoded = TRY(validate_attachment_metadata(inputs));
  std::vector<Attachment> attachments;
  attachments.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const AttachmentInput& input = inputs[i];
    const std::string mime = attachment_mime_type(input.file_name, input.file_type);
    const StoreOutcome stored =
        TRY(store_file_bytes(documents_root, std::span(decoded[i]), input.file_name, mime));
    // Noted before the insert, which can still fail, so the caller learns of the file even when
    // this function returns an error. A file that already existed is not listed.
    if (stored.newly_written) written_paths.push_back(stored.storage_path);

    StoredFile file;
    file.id = new_uuid();
    file.hash = stored.hash;
    file.original_name = input.file_name;
    file.mime_type = mime;
    file.size_bytes = static_cast<std::int64_t>(stored.size_bytes);
    file.storage_path = stored.storage_path;
    file.conversation_id = conversation_id;
    const StoredFile row = TRY(insert_stored_file(conn, file));
    attachments.push_back(attachment_for_stored_file(row));
  }
  return attachments;
}

// Problems become warnings, so one bad path doesn't stop the others from being handled.
std::vector<std::string> remove_unclaimed_attachment_files(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::span<const std::string> paths) {
  std::vector<std::string> warnings;
  for (const std::string& path : paths) {
    auto owner = find_stored_file_by_path(conn, path);
    // If the lookup fails, ownership is unknown and the file is kept.
    if (!owner) {
      warnings.push_back("failed to inspect " + path + ": " + owner.error().display());
      continue;
    }
    if (*owner) continue;  // another record owns the file
    if (auto removed = delete_stored_file_bytes(documents_root, path); !removed) {
      warnings.push_back("failed to remove " + path + ": " + removed.error().display());
    }
  }
  return warnings;
}

}  // namespace tarsk::core
