#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One local backup file the application wrote. Inserts leave `created_at`
// unset: the database writes its current timestamp, "%Y-%m-%d %H:%M:%S" UTC.
struct BackupManifestRow {
  std::string id;
  std::string version;  // one of backup_format
  std::string created_at;
  std::int32_t encrypted = 0;  // flag: non-zero is true
  // SHA-256 of the finished file, 64 lower-case hexadecimal digits.
  std::string checksum;
  // {"conversations": n, "messages": n, "providers": n}
  std::string object_counts_json;
  std::string source_app_version;
  // Full path of the file, with path placeholders.
  std::optional<std::string> file_path;
  std::int64_t file_size = 0;
  // The home that wrote the backup (core/backup/home_identity.hpp); "" for
  // a row a restored database brought without one; none for a row written
  // before homes had ids, which the home that holds it claims at start-up.
  std::optional<std::string> home_id;

  bool operator==(const BackupManifestRow&) const = default;
};

namespace backup_format {
// A ZIP bundle around a copy of the database; the only kind restored directly.
inline constexpr std::string_view kSqlite = "sqlite";
// An export of selected tables.
inline constexpr std::string_view kJson = "json";
}  // namespace backup_format

template <>
struct entity::EntityDef<BackupManifestRow> {
  static constexpr std::string_view table = "backup_manifests";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &BackupManifestRow::id),
                 column("version", &BackupManifestRow::version),
                 column("created_at", &BackupManifestRow::created_at),
                 column("encrypted", &BackupManifestRow::encrypted),
                 column("checksum", &BackupManifestRow::checksum),
                 column("object_counts_json", &BackupManifestRow::object_counts_json),
                 column("source_app_version", &BackupManifestRow::source_app_version),
                 column("file_path", &BackupManifestRow::file_path),
                 column("file_size", &BackupManifestRow::file_size),
                 column("home_id", &BackupManifestRow::home_id)};
};

}  // namespace tarsk::core
