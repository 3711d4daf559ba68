#include "core/pending_restore/replaced_home.hpp"

#include <algorithm>
#include <string>

#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/file_store.hpp"
#include "core/path_vars.hpp"
#include "core/pending_restore/restore_database.hpp"
#include "core/pending_restore/restore_files.hpp"
#include "core/pending_restore/staging.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReplacedHomeTarget = "tarsk_core::pending_restore::apply";

// What the live database says of where its files are.
struct LiveFolders {
  std::optional<std::string> backup_dir;
  std::optional<std::string> documents_root_override;
};

LiveFolders read_live_folders(const fs::path& database) {
  LiveFolders folders;
  auto conn = open_restore_database(database, true);
  if (!conn) return folders;
  const auto setting = [&](std::string_view key) -> std::optional<std::string> {
    auto stored = read_stored_setting(*conn, key);
    if (!stored || !*stored) return std::nullopt;
    return stored_path_setting(**stored);
  };
  folders.backup_dir = setting("backup_dir");
  folders.documents_root_override = setting("documents_root_override");
  return folders;
}

// Whether the file holds the bytes the payload file was listed with.
bool holds(const fs::path& file, const PayloadFile& listed) {
  std::error_code ec;
  if (fs::file_size(file, ec) != listed.size || ec) return false;
  return sha256_file(file).value_or("") == listed.sha256;
}

}  // namespace

Result<std::optional<ReplacedHome>> back_up_replaced_home(const fs::path& home,
                                                          const PendingRestoreManifest& manifest,
                                                          const fs::path& default_documents_root) {
  const fs::path database = home / "tarsk.db";
  if (!is_regular_file_at(database)) return std::optional<ReplacedHome>();
  const LiveFolders live = read_live_folders(database);

  fs::path documents_root = default_documents_root;
  if (live.documents_root_override && fs::path(*live.documents_root_override).is_absolute())
    documents_root = *live.documents_root_override;
  PathFolders placeholders = current_path_folders();
  placeholders.documents_root = documents_root.string();

  ReplacedHomeBackup request;
  request.database = database;
  request.folder = resolve_backup_dir(
      live.backup_dir ? std::optional(expand_path_vars(*live.backup_dir, placeholders))
                      : std::nullopt,
      home);
  request.documents_root = documents_root;
  request.restore_id = manifest.restore_id;
  const auto brought_key =
      std::find_if(manifest.files.begin(), manifest.files.end(),
                   [](const PayloadFile& file) { return file.path == "master.key"; });
  const fs::path key = home / "master.key";
  if (brought_key != manifest.files.end() && is_regular_file_at(key) && !holds(key, *brought_key))
    request.master_key_path = key;
  const bool brings_workspace =
      std::any_of(manifest.files.begin(), manifest.files.end(),
                  [](const PayloadFile& file) { return file.path.starts_with("workspace/"); });
  if (brings_workspace && fs::is_directory(home / "workspace"))
    request.workspace_folder = home / "workspace";

  auto row = write_replaced_home_backup(request);
  if (!row)
    return std::unexpected(CoreError::gateway("The data this restore replaces could not be kept: " +
                                              row.error().message()));
  const fs::path file = request.folder / replaced_home_backup_file_name(manifest.restore_id);
  base::log::info(kReplacedHomeTarget, "{}",
                  base::log::log_line("Kept the data the restore replaces as a backup",
                                      {{"backup_id", row->id}, {"path", file.string()}}));
  return ReplacedHome{std::move(*row), file};
}

}  // namespace tarsk::core::pending_restore
