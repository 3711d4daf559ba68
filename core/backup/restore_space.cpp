/*
 * Works out how many bytes a restore takes, compares that with the free space of the home folder's
 * volume and words the refusal. Both the need and the free space stop at the largest 64-bit value
 * instead of wrapping.
 */
#include "core/backup/restore_space.hpp"

#include <sys/statvfs.h>

#include <cstdio>
#include <limits>

namespace tarsk::core {

std::uint64_t restore_space_needed(std::uint64_t payload) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested by division because 2 * payload could itself wrap to a small need and let a huge
  // payload through.
  if (payload > (kMax - kRestoreSpareBytes) / 2) return kMax;
  return 2 * payload + kRestoreSpareBytes;
}

Result<void> check_restore_space(std::uint64_t needed, std::uint64_t free) {
  if (free >= needed) return {};
  return std::unexpected(
      CoreError::gateway("Not enough free space to restore: " + format_byte_size(needed) +
                         " needed, " + format_byte_size(free) + " free"));
}

Result<void> require_restore_space(const std::filesystem::path& folder, std::uint64_t needed) {
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) return {};
  const std::uint64_t blocks = volume.f_bavail;
  // statvfs counts f_bavail in units of f_frsize, not of f_bsize.
  const std::uint64_t block_size = volume.f_frsize;
  const std::uint64_t free =
      block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size
          ? std::numeric_limits<std::uint64_t>::max()
          : blocks * block_size;
  return check_restore_space(needed, free);
}

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // 5 MiB enters as 5120.0 KiB, is divided once more and prints "5.0 MiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace tarsk::core
