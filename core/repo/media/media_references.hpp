#pragma once

// What keeps a stored file alive, and the deletion that respects it.
//
// A stored file's id is referenced by:
//   1. the custom tray icon setting (`tray_icon_file_id`);
//   2. every `messages` row: the ids of media URLs in its `content`
//      (core/media_refs.hpp) and every non-empty attachment `id`;
//   3. every `acp_messages` row: the same, with the stricter checks of
//      collect_acp_message_media_references;
//   4. every `drawing_images` row: its `stored_file_id`;
//   5. every `drawing_generations` row: its `mask_file_id` and each entry of
//      its `reference_file_ids_json`.
// Ids compare exactly. A row lives while any of these names it; a file on
// disk lives while any row names its storage path.
//
// Every deletion of records that own stored files follows one order, under
// the stored-file lock: delete its records in a transaction, run the purge in
// that transaction with the ids those records named, commit, and only then
// remove the files the purge returned. A failed commit thus leaves every
// file in place; a failed file removal leaves a file no row names.
//
// One malformed record in any source fails every purge (and so every
// deletion that ends in one) until it is repaired.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// The ids of the content's media URLs and every non-empty attachment id.
// Validation "Invalid message attachments JSON while collecting media
// references: {error}" when the list does not parse.
Result<std::set<std::string>> collect_message_media_references(std::string_view content,
                                                               std::string_view attachments_json);

// The same for a message of an external-agent thread, whose attachments must
// name stored files only. Validation errors, `{id}` being the message's:
//   "Invalid ACP message {id} attachments JSON while collecting media references: {error}"
//   "ACP message {id} attachment metadata contains inline data"
//   "ACP message {id} attachment has no stored file id"
//   "ACP message {id} attachment path is invalid: {resolver's display text}"
Result<std::set<std::string>> collect_acp_message_media_references(
    std::string_view message_id, std::string_view content,
    const std::optional<std::string>& attachments_json,
    const std::filesystem::path& documents_root);

// Deletes, in the caller's open transaction, the candidate rows that no
// source names any more, and returns the storage paths (sorted by bytes)
// that no remaining row names: the files the caller may remove after its
// commit. An empty candidate set reads nothing. Candidates without a row are
// skipped. The first failure of a read or of a collection is returned
// (Validation "Invalid Drawing reference_file_ids_json while collecting media
// references: {error}" for a drawing's list). The caller holds the
// stored-file lock.
Result<std::vector<std::string>> purge_unreferenced_stored_files(
    base::sqlite::Connection& conn, const std::set<std::string>& candidate_ids,
    const std::filesystem::path& documents_root);
// The same under the current documents root (documents_root()).
Result<std::vector<std::string>> purge_unreferenced_stored_files(
    base::sqlite::Connection& conn, const std::set<std::string>& candidate_ids);

// The interface's deletion of one stored file: takes the stored-file lock
// itself (a caller must not hold it; it is not re-entrant), refuses the tray
// icon's file and any file still referenced, deletes the row, commits, then
// removes the file if no row names its path. The error is the final text for
// the user:
//   "Failed to remove stored file reference {id}: {error}; rollback error: {rollback|none}"
//     ({error}: Validation "tray_icon_in_use", NotFound "StoredFile {id}",
//     Validation "Stored file {id} is still referenced by a message, ACP
//     message, or Drawing resource", or a purge or database failure);
//   "Failed to commit removal of stored file reference {id}: {error}";
//   "Stored file reference {id} was removed, but backing file cleanup failed
//     for {path}: {error}".
std::expected<void, std::string> remove_stored_file_reference(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::string_view id);

}  // namespace tarsk::core
