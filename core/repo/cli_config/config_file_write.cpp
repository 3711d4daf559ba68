/*
 * Checks whether a configuration file may be changed, changes it, and clears up folders made for
 * it, with errors worded for the user. `refuse_unwritable` looks without changing anything, while
 * `apply_file_change` makes missing folders and leaves the replacement itself to
 * `base::replace_file_checked`. Both follow links first and work on the file at the end, but name
 * the path they were given in their messages. Steps that alter the disk first pass through
 * `file_step`, where tests can watch or fail them by way of hooks shared across the process under
 * one mutex.
 */
#include "core/repo/cli_config/config_file_write.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/process/child_process.hpp"
#include "base/unique_fd.hpp"

namespace tarsk::core::cli_config {
namespace fs = std::filesystem;
namespace {

std::string os_text(int error) { return base::process::os_error_text(error); }

// For refusals whose text is already complete; `failed` below adds the path and the system's
// reason.
std::unexpected<CoreError> refused(std::string text) {
  return std::unexpected(CoreError::gateway(std::move(text)));
}
std::unexpected<CoreError> failed(const std::string& what, const fs::path& path, int error) {
  return std::unexpected(CoreError::gateway(what + path.string() + ": " + os_text(error)));
}

// Either function may be empty, which means that nothing is called or no error is injected.
struct Hooks {
  std::function<void(const fs::path&)> step;
  std::function<std::error_code(const fs::path&)> error;
};
std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
// A local static is built on first use, so the order in which other files' globals are set up does
// not matter. Hold `hook_mutex` while using the reference.
Hooks& hooks() {
  static Hooks installed;
  return installed;
}

using Fd = base::UniqueFd;

// A bare name such as `a.json` has an empty parent, which system calls would reject; `.` stands
// for the same folder.
fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The folders of `folder` and above that do not exist, outermost first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  fs::path at = folder;
  for (;;) {
    struct stat info {};
    // An empty path ends the climb for relative paths: `a/b` goes to `a` and then to nothing. The
    // comparison with the parent below does the same for the root, which is its own parent.
    if (at.empty() || ::stat(at.c_str(), &info) == 0) break;
    missing.push_back(at);
    const fs::path parent = at.parent_path();
    if (parent == at) break;
    at = parent;
  }
  // The climb finds the innermost folder first, but `mkdir` needs the parent to exist, so the list
  // is turned round.
  std::reverse(missing.begin(), missing.end());
  return missing;
}

Result<void> make_folders(const fs::path& folder, std::vector<fs::path>* created) {
  for (const fs::path& missing : missing_folders(folder)) {
    if (const std::error_code error = file_step(missing))
      return failed("Failed to create dir ", missing, error.value());
    // Another process may make the folder after the look above, so EEXIST is no failure. The mode
    // 0777 is narrowed by the process's umask.
    if (::mkdir(missing.c_str(), 0777) != 0 && errno != EEXIST)
      return failed("Failed to create dir ", missing, errno);
    if (created != nullptr) created->push_back(missing);
  }
  return {};
}

}  // namespace

void set_file_step_hook_for_testing(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(hook_mutex());
  hooks().step = std::move(hook);
}

void set_file_step_error_for_testing(std::function<std::error_code(const fs::path&)> hook) {
  std::lock_guard lock(hook_mutex());
  hooks().error = std::move(hook);
}

std::error_code file_step(const fs::path& path) {
  // The hooks are copied under the lock and called after it is released. A hook may thus install
  // another hook or reach `file_step` again without deadlock, and a swap meanwhile does not affect
  // this call.
  Hooks now;
  {
    std::lock_guard lock(hook_mutex());
    now = hooks();
  }
  // The observer runs before the error is chosen, so it sees the path even when the step is then
  // made to fail.
  if (now.step) now.step(path);
  return now.error ? now.error(path) : std::error_code();
}

base::FileStep file_steps() {
  return [](const fs::path& path) { return file_step(path); };
}

Result<std::optional<FileAttributes>> read_file_attributes(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the type is checked
  // only afterwards, on the open descriptor.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // No file, or a path that runs through something other than a folder, is an empty answer and
    // not an error. Other failures, such as a denied read, are passed on.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileAttributes>();
    return std::unexpected(CoreError::io(os_text(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(CoreError::io(os_text(errno)));
  if (!S_ISREG(info.st_mode)) return std::optional<FileAttributes>();
  auto attributes = base::file_attributes(fd.get());
  if (!attributes) return std::unexpected(CoreError::io(os_text(attributes.error().value())));
  return std::optional<FileAttributes>(std::move(*attributes));
}

// A target that cannot be looked at passes here, since it may simply not exist yet. When a link
// was followed the message names both ends, so the user can see which file is meant.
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

// Returns success when the change looks possible at this moment, and otherwise a reason the user
// can act on. `to_be_made` says the caller means to create the file: without it a missing file
// needs no check.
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
    // Climbs to the first path that exists. If only `h` exists, `h/x/y` is tried first, then
    // `h/x`, then `h`, and that one must be a folder that accepts new entries.
    while (::stat(folder.c_str(), &info) != 0 && folder.has_parent_path() &&
           folder.parent_path() != folder)
      folder = folder.parent_path();
    if (!S_ISDIR(info.st_mode))
      return refused(path.string() + " cannot be made: " + folder.string() + " is not a folder");
    // Adding an entry to a folder needs both write and search permission on it.
    if (::access(folder.c_str(), W_OK | X_OK) == 0) return {};
    if (errno == EROFS)
      return refused(path.string() + " cannot be made: " + folder.string() +
                     " is on a read-only file system");
    return refused(path.string() + " cannot be made: " + folder.string() + " is read-only");
  }
  {
    Fd fd(::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    int flags = 0;
    // Some file systems do not support these flags, and the file may not be readable. Then the
    // flags stay unknown and the checks below decide.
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
  // A read-only file system is sorted out first, because making the file writable, as the later
  // message advises, would not help there.
  if (::access(target->c_str(), W_OK) != 0 && errno == EROFS)
    return refused(path.string() +
                   " is on a read-only file system: Quick Connect cannot change it");
  const bool denied = ::access(target->c_str(), W_OK) != 0 && errno == EACCES;
  if (no_write_bits || denied)
    return refused(path.string() +
                   " is read-only: make it writable for Quick Connect to change it");
  // Replacing by rename changes the folder's entries, so the folder needs write permission too. It
  // is the target's folder that counts, not the one holding the link.
  const fs::path folder = folder_of(*target);
  if (::access(folder.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EROFS))
    return refused(path.string() + " is in a read-only folder (" + folder.string() +
                   "): make the folder writable for Quick Connect to change the file");
  return {};
}

// `created` collects the folders made, also when a later step fails, so the caller can undo them.
// `made` is only ever set to true, on the one failure where the change took effect; the caller
// must start it as false.
Result<bool> apply_file_change(const FileChange& change, std::vector<fs::path>* created,
                               bool* made) {
  const fs::path& path = change.path;
  auto followed = base::link_target(path);
  if (!followed) return failed("Failed to write temp file beside ", path, followed.error().value());
  const fs::path target = *followed;
  // Folders are made only for a file that is to be new. With expected contents the file, and so
  // its folder, should exist already, and a removal needs none.
  if (change.bytes && !change.expected) TRY(make_folders(folder_of(target), created));
  std::optional<std::string_view> expected;
  // The views point into `change` without copying, so it has to stay unchanged until the
  // replacement returns.
  if (change.expected) expected = *change.expected;
  std::optional<std::string_view> bytes;
  if (change.bytes) bytes = *change.bytes;
  auto replaced = base::replace_file_checked({.target = target,
                                              .expected = expected,
                                              .bytes = bytes,
                                              .attributes_for_new = change.attributes_for_new,
                                              .new_mode = change.new_mode,
                                              .in_place_record = change.in_place_record,
                                              .step = file_steps()});
  // The tool's backup folder a record of a write in place needed goes
  // again once empty; the backups folder above it stays (local backups go
  // there by default).
  if (!change.in_place_record.empty())
    (void)remove_empty_folders({change.in_place_record.parent_path()});
  if (replaced) return *replaced;
  const int error = replaced.error().error.value();
  if (replaced.error().made) {
    // The file holds the change; only its flush to the disk is in doubt.
    if (made != nullptr) *made = true;
    // Still an error, but worded so that the user does not take the file for unchanged.
    return refused(path.string() + (change.bytes ? " was written" : " was removed") +
                   ", but flushing it to the disk failed: " + os_text(error));
  }
  switch (replaced.error().step) {
    case base::ReplacementStep::stage:
      return failed("Failed to write temp file beside ", path, error);
    case base::ReplacementStep::attributes:
      return refused("Failed to give " + path.string() +
                     " its recorded owner and attributes: " + os_text(error));
    // A failed check and a failed rename share one message; the system's reason tells them apart.
    case base::ReplacementStep::check:
    case base::ReplacementStep::replace:
      return failed("Failed to rename temp file over ", path, error);
    case base::ReplacementStep::in_place:
      return refused("Failed to write " + path.string() + " in place: " + os_text(error));
    case base::ReplacementStep::remove:
      return failed("Failed to remove ", path, error);
  }
  return failed("Failed to write temp file beside ", path, error);
}

// Lists what `apply_file_change` would have to create for this path, without creating it. A link
// that cannot be followed gives an empty list.
std::vector<fs::path> folders_to_make(const fs::path& path) {
  auto target = base::link_target(path);
  if (!target) return {};
  return missing_folders(folder_of(*target));
}

// Expects the outermost folder first, as `missing_folders` lists them, and goes backwards: of `a`
// and `a/b`, `a/b` goes first, which may leave `a` empty. True means nothing failed, not that all
// folders are gone.
bool remove_empty_folders(const std::vector<fs::path>& folders) {
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    struct stat info {};
    // `lstat` does not follow links, so a link to a folder is skipped, as is a folder that is
    // already gone.
    if (::lstat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    std::error_code ec;
    // A folder still in use ends the walk with success, since the folders around it cannot be
    // empty either. If its contents cannot be read, the result is false.
    if (!fs::is_empty(*folder, ec) || ec) return !ec;
    if (file_step(*folder) || ::rmdir(folder->c_str()) != 0) return false;
  }
  return true;
}

}  // namespace tarsk::core::cli_config
