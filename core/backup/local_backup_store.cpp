#include "core/backup/local_backup_store.hpp"

#include <filesystem>
#include <system_error>

#include "base/result.hpp"
#include "core/entity/backup_manifests.hpp"
#include "core/path_vars.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

BackupManifest from_row(BackupManifestRow row) {
  BackupManifest manifest;
  manifest.id = std::move(row.id);
  manifest.version = std::move(row.version);
  manifest.created_at = std::move(row.created_at);
  manifest.encrypted = row.encrypted != 0;
  manifest.checksum = std::move(row.checksum);
  manifest.object_counts_json = std::move(row.object_counts_json);
  manifest.source_app_version = std::move(row.source_app_version);
  if (row.file_path) manifest.file_path = expand_path_vars(*row.file_path);
  manifest.file_size = row.file_size;
  return manifest;
}

CoreError manifest_not_found(std::string_view id) {
  return CoreError::not_found("BackupManifest " + std::string(id));
}

}  // namespace

Result<std::vector<BackupManifest>> list_backup_manifests(base::sqlite::Connection& conn) {
  auto rows = TRY(entity::find<BackupManifestRow>()
                      .order_by(entity::col(&BackupManifestRow::created_at) + " DESC")
                      .all(conn));
  std::vector<BackupManifest> manifests;
  manifests.reserve(rows.size());
  for (auto& row : rows) manifests.push_back(from_row(std::move(row)));
  return manifests;
}

Result<BackupManifest> get_backup_manifest(base::sqlite::Connection& conn, std::string_view id) {
  auto row = TRY(entity::find_by_id<BackupManifestRow>(conn, std::string(id)));
  if (!row) return std::unexpected(manifest_not_found(id));
  return from_row(std::move(*row));
}

Result<void> delete_backup_entry(base::sqlite::Connection& conn, std::string_view id) {
  const BackupManifest manifest = TRY(get_backup_manifest(conn, id));
  if (manifest.file_path) {
    std::error_code ec;
    const fs::path file(*manifest.file_path);
    if (static_cast<void>(fs::status(file, ec)); !ec)
      fs::remove(file, ec);  // a file left behind is not an error
  }
  if (TRY(entity::delete_by_id<BackupManifestRow>(conn, std::string(id))) == 0) {
    return std::unexpected(manifest_not_found(id));
  }
  return {};
}

}  // namespace tarsk::core
