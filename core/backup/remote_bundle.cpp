/*
 * Runs the steps of one bundle in a fixed order and returns at the first that fails, with the
 * error marked to be shown with or without its prefix. The object holding the temporaries is made
 * first, so it supplies the paths for the copy, the zip and the marker, and a failure at any later
 * step destroys it. On success it passes to the caller, who then decides how long the files live.
 */
#include "core/backup/remote_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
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

// Follows links, and takes any failure of stat as absence, so the folder is then left out of the
// bundle and the run goes on.
bool has_metadata(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Result<void> write_owner_marker(const fs::path& path, std::string_view home_id) {
  const auto failed = [](int error) {
    return CoreError::gateway("Failed to write the owner marker: " +
                              CoreError(std::error_code(error, std::generic_category())).message());
  };
  // O_EXCL turns an existing file into an error, so nothing already at the path is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failed(errno));
  const std::string text = std::string(home_id) + "\n";
  const ssize_t done = ::write(fd, text.data(), text.size());
  // Saved before close, which may set errno itself.
  const int error = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (done != static_cast<ssize_t>(text.size()))
    return std::unexpected(failed(done < 0 ? error : EIO));
  return {};
}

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

  // Locals are destroyed in reverse order, so on every return the lock is released first, then the
  // connection.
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
  // Decides only whether the whole folder goes in; documents_root and the media list are set
  // either way, so stored files are passed on without include_documents too.
  if (request.include_documents && has_metadata(*root)) bundle.documents_folder = *root;
  const fs::path workspace = request.app_dir / "workspace";
  if (has_metadata(workspace)) bundle.workspace_folder = workspace;
  bundle.master_key_path = request.app_dir / "master.key";
  bundle.object_counts = object_counts;
  bundle.stop = request.stop;
  if (auto written = write_backup_zip(bundle); !written) {
    return std::unexpected(display(written.error()));
  }
  if (auto marked = write_owner_marker(files.owner_marker(), request.home_id); !marked)
    return std::unexpected(display(marked.error()));
  return files;
}

}  // namespace tarsk::core
