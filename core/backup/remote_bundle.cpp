#include "core/backup/remote_bundle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/backup/backup_bundle.hpp"
#include "core/backup/local_backup_store.hpp"
#include "core/error.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_lock.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

bool has_metadata(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::expected<RemoteBundleFiles, RemoteBundleFailure> write_remote_backup_bundle(
    const DbPool& db, const RemoteBundleRequest& request) {
  const auto display = [](CoreError error) { return RemoteBundleFailure{std::move(error)}; };
  const auto bare = [](CoreError error) { return RemoteBundleFailure{std::move(error), true}; };
  auto temporaries = BackupTemporaries::begin(request.backup_folder);
  if (!temporaries) return std::unexpected(display(temporaries.error()));
  RemoteBundleFiles files = std::move(*temporaries);

  auto lease = db.acquire();
  if (!lease) return std::unexpected(display(lease.error()));
  base::sqlite::Connection& conn = **lease;

  const StoredFileLockGuard lock = acquire_stored_file_lock();
  if (auto copied = vacuum_database_into(conn, files.database_copy()); !copied) {
    return std::unexpected(bare(copied.error()));  // "VACUUM INTO failed: …"
  }
  const std::string object_counts = backup_object_counts(conn);
  auto root = documents_root();
  if (!root) return std::unexpected(display(root.error()));
  auto stored = list_stored_files(conn);
  if (!stored) return std::unexpected(display(stored.error()));
  auto media = media_entries_from_stored_files(*stored);
  if (!media) return std::unexpected(bare(media.error()));  // "Stored-file size is …"

  BackupBundleRequest bundle;
  bundle.bundle_path = files.bundle();
  bundle.database_path = files.database_copy();
  bundle.documents_root = *root;
  bundle.media = std::move(*media);
  if (request.include_documents && has_metadata(*root)) bundle.documents_folder = *root;
  const fs::path workspace = request.app_dir / "workspace";
  if (has_metadata(workspace)) bundle.workspace_folder = workspace;
  bundle.master_key_path = request.app_dir / "master.key";
  bundle.object_counts = object_counts;
  bundle.stop = request.stop;
  if (auto written = write_backup_zip(bundle); !written) {
    return std::unexpected(display(written.error()));
  }
  return files;
}

}  // namespace tarsk::core
