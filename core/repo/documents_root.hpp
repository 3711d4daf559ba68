#pragma once

// Checking, moving and measuring the documents root: the folder that holds
// the bucket folders "images", "files" and "backups" (always handled in that
// order). Its choice lives in the setting `documents_root_override` (absent:
// the default folder) and, for the running process, in the in-memory
// override of storage_paths.hpp; changing or resetting writes the setting
// first and switches the process only once the setting is stored.
//
// Error texts are the user's final texts (the settings page shows them
// unchanged); system errors are written as "{reason} (os error {n})".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace tarsk::core {

// The file written to test a folder; it holds "ok" and is removed again.
inline constexpr std::string_view kWriteProbeName = ".tarsk_write_probe";

struct DocumentsRootValidation {
  bool exists = false;    // the folder was there before the check
  bool is_empty = false;  // no entries after the probe went (or not listable)
  bool writable = false;  // the probe could be written

  bool operator==(const DocumentsRootValidation&) const = default;
};

// Creates the folder when it is missing (with its parents), writes and
// removes the probe, lists the folder, and removes the folder again when it
// created it and it is still empty (parents it created stay). Errors:
// "路径必须是绝对路径" for a relative path (nothing is created),
// "无法创建目录: {system error}".
std::expected<DocumentsRootValidation, std::string> validate_documents_root(std::string_view path);

struct DocumentsRootChange {
  std::uint64_t files_moved = 0;
  std::uint64_t files_failed = 0;

  bool operator==(const DocumentsRootChange&) const = default;
};

// Switches the documents root to `new_path`:
//  1. "新目录与当前目录相同" when it names the current root (equal by
//     components, case-sensitive, or another name of the same existing
//     folder), then "路径必须是绝对路径" when it is not absolute;
//  2. the stored settings are read (their error's display text);
//  3. the three bucket folders are created under the new root, with
//     missing parents, whether or not files move ("无法创建目录 {bucket}:
//     {system error}" at the first failure, and nothing else happens);
//  4. with `migrate`, under the stored-file lock held until the switch:
//     every plain entry directly inside each bucket of the current root
//     (not folders, not links, not nested entries) moves to the same name
//     in the new bucket: by rename, else by a copy flushed to disk before
//     its source is deleted. A name already taken in the new bucket counts
//     as moved (its source deleted) only when both files have the same
//     SHA-256; otherwise, and when the copy fails, the file counts as failed,
//     stays where it was, and the warning "failed to move file during
//     documents root change" (fields src, dst, error) is logged under
//     `tarsk_lib::commands::storage`;
//  5. `documents_root_override` is stored as `new_path` exactly as received
//     (its error's display text; moved files stay moved, the process keeps
//     the old root), and only then does the process use the new root.
// Files that failed and old bucket folders stay in the old root.
std::expected<DocumentsRootChange, std::string> change_documents_root(const DbPool& pool,
                                                                      std::string_view new_path,
                                                                      bool migrate);

// Stores `documents_root_override` as absent, then makes the process use
// the default root. Nothing moves, nothing is created.
std::expected<void, std::string> reset_documents_root(const DbPool& pool);

struct StorageBucketUsage {
  std::string bucket;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;

  bool operator==(const StorageBucketUsage&) const = default;
};

struct StorageInventory {
  std::vector<StorageBucketUsage> buckets;  // images, files, backups
  std::string documents_root;
};

// Counts the entries directly inside each bucket of `root` that are neither
// folders nor links, with their sizes. A bucket that is missing or cannot be
// listed counts 0; entries that cannot be read are skipped.
StorageInventory storage_inventory(const std::filesystem::path& root);

}  // namespace tarsk::core
