#pragma once

// The files page: what the program keeps on disk for the user, one category
// at a time (stored images, other stored files, local backups).
//
//   list_files_page_entries {category, search?, sortKey?} -> [FilesPageEntry]
//   open_files_page_entry {path}                          -> null
//   reveal_files_page_entry {path}                        -> null
//   cleanup_missing_files_page_entry {entryId}            -> null
//
// An entry (keys in this order, every key present):
//   id            "attachment::{stored file id}" or "backup_manifest::{backup id}"
//   storedFileId  the stored file's id, or null
//   sourceKind    "attachment" or "backup_manifest"
//   category      "images", "files" or "backups"
//   displayName   the original name, or "backup-{created_at}.{version}"
//   path          the file's absolute path ("" for a backup without one)
//   storagePath   the stored path as stored, or null
//   sizeBytes     signed 64-bit
//   createdAt     the record's text, unchanged
//   missing       the file's metadata cannot be read (or there is no path)
//   previewUrl    "file://{path}" for a present image, else null
//
// Listing, opening and revealing take no lock; the clean-up of a stored-file
// record takes the stored-file lock (stored_file_force_removal.hpp).

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> files_page_commands();

}  // namespace tarsk::app
