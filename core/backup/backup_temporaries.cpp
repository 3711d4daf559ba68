#include "core/backup/backup_temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/process/child_process.hpp"
#include "core/backup/home_identity.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporariesFolder = ".tarsk-temporaries";
constexpr std::string_view kLockSuffix = ".lock";
// What a run may leave beside its lock.
constexpr std::string_view kRunFileSuffixes[] = {".db", ".db-journal", ".zip", ".json", ".home"};

// The shapes of the earlier versions' names: prefix, then (with `millis`)
// digits and "_", then a uuid, then the suffix.
struct LegacyTemporaryShape {
  std::string_view prefix;
  bool millis;
  std::string_view suffix;
};

constexpr LegacyTemporaryShape kLegacyTemporaryShapes[] = {
    {".tarsk-db-", false, ".migrating.db"},  {".tarsk-bundle-", false, ".migrating"},
    {".tarsk-export-", false, ".migrating"}, {"_webdav_temp_", true, ".db"},
    {"_webdav_upload_", false, ".zip"},      {"_s3_temp_", true, ".db"},
    {"_s3_upload_", false, ".zip"},
};

constexpr std::size_t kUuidLength = 36;

// This computer's folder name (see the header).
std::string temporaries_host_name() {
  char buffer[256] = {};
  std::string name;
  if (::gethostname(buffer, sizeof buffer - 1) == 0) name = buffer;
  if (name.size() > 64) name.resize(64);
  for (char& c : name) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (!kept) c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "unknown";
  return name;
}

CoreError temporaries_error(const fs::path& backup_folder, int error) {
  if (is_read_only_error(error)) return read_only_backup_folder(backup_folder);
  return CoreError::gateway("Failed to create backup temporaries: " +
                            base::process::os_error_text(error));
}

// A folder made when missing (0700); the errno of a failure. A name that is
// there but not a folder (a link included) fails with ENOTDIR.
int make_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return errno;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// Opens a folder without following a link in its last part.
int open_folder(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the lock file `fd` holds is still the one named `name` in `dir`.
bool still_named(int dir, const std::string& name, int fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 &&
         ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Removes the regular file `name` of `dir`; whether one went.
bool remove_regular_file(int dir, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
    return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

// The names of a folder's entries; none when it cannot be read.
std::vector<std::string> folder_entries(int dir) {
  std::vector<std::string> names;
  const int copy = ::dup(dir);
  if (copy < 0) return names;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return names;
  }
  ::rewinddir(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

// The run id a file name of a run folder carries, or empty.
std::string run_id_of(std::string_view name) {
  if (name.size() <= kUuidLength || !is_new_uuid_text(name.substr(0, kUuidLength))) return {};
  const std::string_view suffix = name.substr(kUuidLength);
  if (suffix == kLockSuffix) return std::string(name.substr(0, kUuidLength));
  for (std::string_view known : kRunFileSuffixes)
    if (suffix == known) return std::string(name.substr(0, kUuidLength));
  return {};
}

// Removes the files of the runs of one computer's folder that are over.
std::size_t sweep_run_folder(int dir) {
  std::set<std::string> runs;
  for (const std::string& name : folder_entries(dir)) {
    std::string id = run_id_of(name);
    if (!id.empty()) runs.insert(std::move(id));
  }
  std::size_t removed = 0;
  for (const std::string& id : runs) {
    const std::string lock_name = id + std::string(kLockSuffix);
    const int lock = ::openat(dir, lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (lock >= 0) {
      const bool over = ::flock(lock, LOCK_EX | LOCK_NB) == 0 && still_named(dir, lock_name, lock);
      if (!over) {
        ::close(lock);
        continue;
      }
    } else if (errno != ENOENT) {
      continue;
    }
    for (std::string_view suffix : kRunFileSuffixes)
      if (remove_regular_file(dir, id + std::string(suffix))) ++removed;
    if (lock >= 0) {
      ::unlinkat(dir, lock_name.c_str(), 0);
      ::close(lock);
    }
  }
  return removed;
}

// Removes this computer's folder of temporaries and the one above it when
// they are empty.
void remove_empty_temporaries_folders(const fs::path& host_folder) {
  ::rmdir(host_folder.c_str());
  ::rmdir(host_folder.parent_path().c_str());
}

std::size_t sweep_legacy_temporaries(const fs::path& backup_folder) {
  const int dir = open_folder(backup_folder);
  if (dir < 0) return 0;
  const std::time_t cutoff =
      std::time(nullptr) -
      std::chrono::duration_cast<std::chrono::seconds>(kLegacyTemporaryAge).count();
  std::size_t removed = 0;
  for (const std::string& name : folder_entries(dir)) {
    if (!is_legacy_backup_temporary_name(name)) continue;
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_mtime > cutoff)
      continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
  }
  ::close(dir);
  return removed;
}

}  // namespace

bool is_read_only_error(int error) { return error == EACCES || error == EPERM || error == EROFS; }

CoreError read_only_backup_folder(const fs::path& folder) {
  return CoreError::gateway("Backup folder is read-only: " + folder.string());
}

fs::path backup_temporaries_dir(const fs::path& backup_folder) {
  std::string name = temporaries_host_name();
  if (const auto home = this_home_id()) name += "." + *home;
  return backup_folder / kTemporariesFolder / name;
}

Result<BackupTemporaries> BackupTemporaries::begin(const fs::path& backup_folder) {
  const fs::path dir = backup_temporaries_dir(backup_folder);
  const fs::path top = dir.parent_path();
  int error = 0;
  // A run that ends in another thread removes the folders once they are
  // empty; a few tries get past it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    error = make_private_folder(top);
    if (error == 0) error = make_private_folder(dir);
    if (error == ENOENT) continue;
    if (error != 0) break;
    const int dir_fd = open_folder(dir);
    if (dir_fd < 0) {
      error = errno;
      if (error == ENOENT) continue;
      break;
    }
    std::string id = new_uuid();
    const std::string lock_name = id + std::string(kLockSuffix);
    const int lock = ::openat(dir_fd, lock_name.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
      error = errno;
      ::close(dir_fd);
      if (error == ENOENT) continue;
      break;
    }
    // A sweep that took the fresh file before the lock removed it: again,
    // under a new id.
    const bool held = ::flock(lock, LOCK_EX) == 0 && still_named(dir_fd, lock_name, lock);
    ::close(dir_fd);
    if (!held) {
      ::close(lock);
      error = ENOENT;
      continue;
    }
    return BackupTemporaries(dir, std::move(id), lock);
  }
  return std::unexpected(temporaries_error(backup_folder, error));
}

BackupTemporaries::BackupTemporaries(BackupTemporaries&& other) noexcept
    : dir_(std::move(other.dir_)),
      id_(std::move(other.id_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {
  other.id_.clear();
}

BackupTemporaries::~BackupTemporaries() { remove(); }

fs::path BackupTemporaries::file(std::string_view suffix) const {
  return dir_ / (id_ + std::string(suffix));
}

void BackupTemporaries::remove() {
  if (lock_fd_ < 0) return;
  for (std::string_view suffix : kRunFileSuffixes) ::unlink(file(suffix).c_str());
  ::unlink(file(kLockSuffix).c_str());
  ::close(lock_fd_);
  lock_fd_ = -1;
  remove_empty_temporaries_folders(dir_);
}

bool is_legacy_backup_temporary_name(std::string_view name) {
  for (const auto& [prefix, millis, suffix] : kLegacyTemporaryShapes) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::string_view middle = name.substr(prefix.size());
    if (middle.size() < suffix.size()) continue;
    middle.remove_suffix(suffix.size());
    if (millis) {
      std::size_t digits = 0;
      while (digits < middle.size() && middle[digits] >= '0' && middle[digits] <= '9') ++digits;
      if (digits == 0 || digits >= middle.size() || middle[digits] != '_') continue;
      middle.remove_prefix(digits + 1);
    }
    if (is_new_uuid_text(middle)) return true;
  }
  return false;
}

namespace {

// The runs that are over in one folder of temporaries, then the folder and
// the one above it when they are empty.
std::size_t sweep_temporaries_folder(const fs::path& host_folder) {
  const int top_fd = open_folder(host_folder.parent_path());
  if (top_fd < 0) return 0;
  const int dir = ::openat(top_fd, host_folder.filename().c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(top_fd);
  if (dir < 0) return 0;
  const std::size_t removed = sweep_run_folder(dir);
  ::close(dir);
  remove_empty_temporaries_folders(host_folder);
  return removed;
}

}  // namespace

std::size_t sweep_backup_temporaries(const fs::path& backup_folder) {
  std::size_t removed = sweep_legacy_temporaries(backup_folder);
  const fs::path own = backup_temporaries_dir(backup_folder);
  removed += sweep_temporaries_folder(own);
  // The folder of this computer that versions before homes had ids wrote.
  const fs::path earlier = own.parent_path() / temporaries_host_name();
  if (earlier != own) removed += sweep_temporaries_folder(earlier);
  return removed;
}

}  // namespace tarsk::core
