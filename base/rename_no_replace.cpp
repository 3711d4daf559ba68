/*
 * Tries the kernel's no-replace rename first, falling back to lstat plus plain rename; a
 * process-wide atomic flag forces that second path.
 */
#include "base/rename_no_replace.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace tarsk::base {
namespace {
std::atomic<bool> refuse_flag{false};
}  // namespace

void refuse_rename_no_replace_for_testing(bool refuse) { refuse_flag.store(refuse); }

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int renamed =
      refuse_flag.load(std::memory_order_relaxed)
          ? (errno = EINVAL, -1)
          : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (renamed == 0) return 0;
  // EINVAL can also mean a folder moved into itself; the plain rename below then reports it again.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  // Only ENOENT shows the name is free; EACCES, say, is returned without renaming.
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace tarsk::base
