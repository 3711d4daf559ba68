#pragma once

// The records of local backups: rows of `backup_manifests`, each naming one
// backup file. Reading expands the path placeholders the row was written
// with; deleting removes the file and then the row. None of these take a
// lock: two deletions of one backup meet as NotFound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// One local backup as the reading operations return it.
struct BackupManifest {
  std::string id;
  std::string version;     // the format text: "sqlite" or "json"
  std::string created_at;  // "%Y-%m-%d %H:%M:%S" UTC
  bool encrypted = false;
  std::string checksum;
  std::string object_counts_json;
  std::string source_app_version;
  // Absolute path of the backup file (placeholders expanded), when recorded.
  std::optional<std::string> file_path;
  std::int64_t file_size = 0;

  bool operator==(const BackupManifest&) const = default;
};

// Every row, newest `created_at` first; rows of the same second come in no
// defined order. Database errors only.
Result<std::vector<BackupManifest>> list_backup_manifests(base::sqlite::Connection& conn);

// NotFound "BackupManifest {id}" without a row.
Result<BackupManifest> get_backup_manifest(base::sqlite::Connection& conn, std::string_view id);

// Removes the backup file when the record names one that is there (a failed
// removal is ignored: the record goes anyway), then the row. NotFound
// "BackupManifest {id}" when there is no row, before or at the deletion.
Result<void> delete_backup_entry(base::sqlite::Connection& conn, std::string_view id);

}  // namespace tarsk::core
