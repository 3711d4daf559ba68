#include "core/repo/cli_config/config_file_write.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/process/child_process.hpp"
#include "base/random.hpp"
#include "base/read_file.hpp"
#include "base/unique_fd.hpp"
#include "base/write_all.hpp"

namespace tarsk::core::cli_config {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTempMarker = ".tmp.";
constexpr std::size_t kTempHexDigits = 16;

std::string os_text(int error) { return base::process::os_error_text(error); }

std::unexpected<CoreError> refused(std::string text) {
  return std::unexpected(CoreError::gateway(std::move(text)));
}
std::unexpected<CoreError> failed(const std::string& what, const fs::path& path, int error) {
  return std::unexpected(CoreError::gateway(what + path.string() + ": " + os_text(error)));
}

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(const fs::path&)>& hook() {
  static std::function<void(const fs::path&)> step;
  return step;
}

using Fd = base::UniqueFd;

int sync(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

// Makes the renames and removals in `folder` durable: 0, or the error.
int sync_folder(const fs::path& folder) {
  auto synced = base::sync_folder(folder);
  return synced ? 0 : synced.error().value();
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The extended attributes of an open file, in the order listed.
std::expected<std::vector<std::pair<std::string, std::string>>, int> extended_attributes(int fd) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return out;
      return std::unexpected(errno);
    }
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
    if (got < 0 && errno == ERANGE) continue;  // grown since
    if (got < 0) return std::unexpected(errno);
    names.resize(static_cast<std::size_t>(got));
    break;
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    std::string name = names.substr(at, end - at);
    at = end == std::string::npos ? names.size() : end + 1;
    if (name.empty()) continue;
    std::string value;
    for (;;) {
      const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (size < 0 && errno == ENODATA) break;  // removed since
      if (size < 0) return std::unexpected(errno);
      value.resize(static_cast<std::size_t>(size));
      const ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name.c_str(), value.data(), value.size());
      if (got < 0 && errno == ERANGE) continue;
      if (got < 0) return std::unexpected(errno);
      value.resize(static_cast<std::size_t>(got));
      out.emplace_back(std::move(name), std::move(value));
      break;
    }
  }
  return out;
}

std::expected<FileAttributes, int> attributes_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  FileAttributes attributes;
  attributes.mode = info.st_mode & 07777;
  attributes.owner = info.st_uid;
  attributes.group = info.st_gid;
  auto extended = extended_attributes(fd);
  if (!extended) return std::unexpected(extended.error());
  attributes.extended = std::move(*extended);
  return attributes;
}

// Gives the open file `fd` the attributes: owner and group first (a change
// of owner clears the set-id bits), then the bits, then exactly the
// extended attributes listed (one the file got from its folder's default
// ACL goes). 0, or the error of the first that cannot be set.
int give_attributes(int fd, const FileAttributes& attributes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if ((info.st_uid != attributes.owner || info.st_gid != attributes.group) &&
      ::fchown(fd, attributes.owner, attributes.group) != 0)
    return errno;
  if (::fchmod(fd, static_cast<mode_t>(attributes.mode)) != 0) return errno;
  auto present = extended_attributes(fd);
  if (!present) return present.error();
  for (const auto& [name, value] : *present) {
    const bool kept = std::any_of(attributes.extended.begin(), attributes.extended.end(),
                                  [&](const auto& wanted) { return wanted.first == name; });
    if (!kept && ::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return errno;
  }
  for (const auto& [name, value] : attributes.extended) {
    const auto same = std::find(present->begin(), present->end(), std::pair{name, value});
    if (same != present->end()) continue;
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return errno;
  }
  return 0;
}

// Whether the file at `target` holds `expected` (none: is not there).
std::expected<bool, int> holds(const fs::path& target, const FileBytes& expected) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return !expected.has_value();
    return std::unexpected(errno);
  }
  if (!expected || !S_ISREG(info.st_mode)) return false;
  if (static_cast<std::size_t>(info.st_size) != expected->size()) return false;
  auto bytes = base::read_file(target, expected->size() + 1);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large) return false;
    return std::unexpected(bytes.error().value());
  }
  return *bytes == *expected;
}

std::string temporary_name(const fs::path& target) {
  std::array<std::uint8_t, kTempHexDigits / 2> random{};
  base::secure_random_bytes(random);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = target.filename().string();
  name += kTempMarker;
  for (const std::uint8_t b : random) {
    name += kHex[b >> 4];
    name += kHex[b & 0x0f];
  }
  return name;
}

// Removes what stopped writes of `target` left beside it: temporary files
// of its name that no write holds locked.
void remove_stale_temporaries(const fs::path& target) {
  const std::string prefix = target.filename().string() + std::string(kTempMarker);
  std::error_code ec;
  fs::directory_iterator it(folder_of(target), ec);
  if (ec) return;
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kTempHexDigits || !name.starts_with(prefix)) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      continue;
    stale.push_back(it->path());
  }
  for (const fs::path& path : stale) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) continue;
    struct stat open_info {};
    struct stat named_info {};
    if (::fstat(fd.get(), &open_info) != 0 || !S_ISREG(open_info.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a write is using it
    if (::lstat(path.c_str(), &named_info) != 0 || named_info.st_ino != open_info.st_ino ||
        named_info.st_dev != open_info.st_dev)
      continue;
    file_step(path);
    ::unlink(path.c_str());
  }
}

// The folders of `folder` and above that do not exist, outermost first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  fs::path at = folder;
  for (;;) {
    struct stat info {};
    if (at.empty() || ::stat(at.c_str(), &info) == 0) break;
    missing.push_back(at);
    const fs::path parent = at.parent_path();
    if (parent == at) break;
    at = parent;
  }
  std::reverse(missing.begin(), missing.end());
  return missing;
}

Result<void> make_folders(const fs::path& folder, std::vector<fs::path>* created) {
  for (const fs::path& missing : missing_folders(folder)) {
    file_step(missing);
    if (::mkdir(missing.c_str(), 0777) != 0 && errno != EEXIST)
      return failed("Failed to create dir ", missing, errno);
    if (created != nullptr) created->push_back(missing);
  }
  return {};
}

// The write in place, over the same file: it keeps everything the file
// carries. False when the file no longer held `expected`.
Result<bool> write_in_place(const fs::path& path, const fs::path& target, const FileBytes& expected,
                            const std::string& bytes) {
  const auto in_place_failed = [&](int error) {
    return refused("Failed to write " + path.string() + " in place: " + os_text(error));
  };
  Fd fd(::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return in_place_failed(errno);
  file_step(target);
  auto same = holds(target, expected);
  if (!same) return in_place_failed(same.error());
  if (!*same) return false;
  if (auto written = base::write_all(fd.get(), bytes, {.at = 0}); !written)
    return in_place_failed(written.error().value());
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return in_place_failed(errno);
  if (const int error = sync(fd.get()); error != 0) return in_place_failed(error);
  return true;
}

}  // namespace

void set_file_step_hook_for_testing(std::function<void(const fs::path&)> step) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(step);
}

void file_step(const fs::path& path) {
  std::function<void(const fs::path&)> step;
  {
    std::lock_guard lock(hook_mutex());
    step = hook();
  }
  if (step) step(path);
}

Result<std::optional<FileAttributes>> read_file_attributes(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileAttributes>();
    return std::unexpected(CoreError::io(os_text(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(CoreError::io(os_text(errno)));
  if (!S_ISREG(info.st_mode)) return std::optional<FileAttributes>();
  auto attributes = attributes_of(fd.get());
  if (!attributes) return std::unexpected(CoreError::io(os_text(attributes.error())));
  return std::optional<FileAttributes>(std::move(*attributes));
}

Result<void> refuse_irregular(const fs::path& path) {
  auto target = base::link_target(path);
  if (!target)
    return refused(path.string() + " cannot be followed: " + os_text(target.error().value()));
  struct stat info {};
  if (::stat(target->c_str(), &info) != 0 || S_ISREG(info.st_mode)) return {};
  if (*target != path)
    return refused(path.string() + " leads to " + target->string() +
                   ", which is not a regular file: Quick Connect changes only regular files");
  return refused(path.string() +
                 " is not a regular file: Quick Connect changes only regular files");
}

Result<void> refuse_unwritable(const fs::path& path, bool to_be_made) {
  TRY(refuse_irregular(path));
  auto target = base::link_target(path);
  if (!target)
    return refused(path.string() + " cannot be followed: " + os_text(target.error().value()));
  struct stat info {};
  if (::stat(target->c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR)
      return refused(path.string() + " cannot be looked at: " + os_text(errno));
    if (!to_be_made) return {};
    // The nearest folder there is takes the new file (or its folders).
    fs::path folder = folder_of(*target);
    while (::stat(folder.c_str(), &info) != 0 && folder.has_parent_path() &&
           folder.parent_path() != folder)
      folder = folder.parent_path();
    if (!S_ISDIR(info.st_mode))
      return refused(path.string() + " cannot be made: " + folder.string() + " is not a folder");
    if (::access(folder.c_str(), W_OK | X_OK) == 0) return {};
    if (errno == EROFS)
      return refused(path.string() + " cannot be made: " + folder.string() +
                     " is on a read-only file system");
    return refused(path.string() + " cannot be made: " + folder.string() + " is read-only");
  }
  {
    Fd fd(::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    int flags = 0;
    if (fd.get() >= 0 && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      if ((flags & FS_IMMUTABLE_FL) != 0)
        return refused(path.string() +
                       " is immutable (chattr +i): remove the flag for Quick Connect to change it");
      if ((flags & FS_APPEND_FL) != 0)
        return refused(
            path.string() +
            " is append-only (chattr +a): remove the flag for Quick Connect to change it");
    }
  }
  // A rename would replace the file whatever its bits say; its user's
  // choice is kept instead.
  const bool no_write_bits = (info.st_mode & 0222) == 0;
  if (::access(target->c_str(), W_OK) != 0 && errno == EROFS)
    return refused(path.string() +
                   " is on a read-only file system: Quick Connect cannot change it");
  const bool denied = ::access(target->c_str(), W_OK) != 0 && errno == EACCES;
  if (no_write_bits || denied)
    return refused(path.string() +
                   " is read-only: make it writable for Quick Connect to change it");
  const fs::path folder = folder_of(*target);
  if (::access(folder.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EROFS))
    return refused(path.string() + " is in a read-only folder (" + folder.string() +
                   "): make the folder writable for Quick Connect to change the file");
  return {};
}

Result<bool> apply_file_change(const FileChange& change, std::vector<fs::path>* created) {
  const fs::path& path = change.path;
  auto followed = base::link_target(path);
  if (!followed) return failed("Failed to write temp file beside ", path, followed.error().value());
  const fs::path target = *followed;
  remove_stale_temporaries(target);

  if (!change.bytes) {
    auto same = holds(target, change.expected);
    if (!same) return failed("Failed to remove ", path, same.error());
    if (!*same) return false;
    if (!change.expected) return true;
    file_step(target);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
      return failed("Failed to remove ", path, errno);
    if (const int error = sync_folder(folder_of(target)); error != 0)
      return failed("Failed to remove ", path, error);
    return true;
  }
  const std::string& bytes = *change.bytes;

  // What the new file must carry: the old one's, or those given for a file
  // made anew.
  std::optional<FileAttributes> attributes;
  if (change.expected) {
    Fd old(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (old.get() < 0) {
      if (errno == ENOENT) return false;
      return failed("Failed to write temp file beside ", path, errno);
    }
    auto read = attributes_of(old.get());
    if (!read) return failed("Failed to write temp file beside ", path, read.error());
    attributes = std::move(*read);
  } else {
    TRY(make_folders(folder_of(target), created));
    if (change.attributes_for_new != nullptr) attributes = *change.attributes_for_new;
  }

  const fs::path temp = folder_of(target) / temporary_name(target);
  const std::uint32_t mode = attributes ? attributes->mode : change.new_mode;
  file_step(temp);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
               static_cast<mode_t>(mode)));
  if (fd.get() < 0) return failed("Failed to write temp file beside ", path, errno);
  // Held until the rename: a temporary file no write holds is a stale one.
  ::flock(fd.get(), LOCK_EX);
  const auto drop_temp = [&] { ::unlink(temp.c_str()); };
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    const int error = errno;
    drop_temp();
    return failed("Failed to write temp file beside ", path, error);
  }
  if (auto written = base::write_all(fd.get(), bytes, {.at = 0}); !written) {
    drop_temp();
    return failed("Failed to write temp file beside ", path, written.error().value());
  }
  if (attributes) {
    if (const int error = give_attributes(fd.get(), *attributes); error != 0) {
      drop_temp();
      // The old file keeps its own when written in place; a file made anew
      // has none to keep.
      if (change.expected) return write_in_place(path, target, change.expected, bytes);
      return refused("Failed to give " + path.string() +
                     " its recorded owner and attributes: " + os_text(error));
    }
  }
  if (const int error = sync(fd.get()); error != 0) {
    drop_temp();
    return failed("Failed to write temp file beside ", path, error);
  }
  file_step(target);
  auto same = holds(target, change.expected);
  if (!same || !*same) {
    drop_temp();
    if (!same) return failed("Failed to rename temp file over ", path, same.error());
    return false;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    drop_temp();
    // A file mounted in its place cannot be replaced, only written.
    if ((error == EBUSY || error == EXDEV) && change.expected)
      return write_in_place(path, target, change.expected, bytes);
    return failed("Failed to rename temp file over ", path, error);
  }
  (void)fd.close();
  if (const int error = sync_folder(folder_of(target)); error != 0)
    return failed("Failed to rename temp file over ", path, error);
  return true;
}

std::vector<fs::path> folders_to_make(const fs::path& path) {
  auto target = base::link_target(path);
  if (!target) return {};
  return missing_folders(folder_of(*target));
}

void remove_empty_folders(const std::vector<fs::path>& folders) {
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    struct stat info {};
    if (::lstat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    std::error_code ec;
    if (!fs::is_empty(*folder, ec) || ec) return;
    file_step(*folder);
    if (::rmdir(folder->c_str()) != 0) return;
  }
}

}  // namespace tarsk::core::cli_config
