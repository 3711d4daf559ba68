#include "core/backup/remote_backup_names.hpp"

#include <algorithm>
#include <set>

namespace tarsk::core {
namespace {

constexpr std::string_view kRemotePrefix = "tarsk-backup-";
constexpr std::string_view kZipSuffix = ".zip";
constexpr std::string_view kOwnerMarkerPrefix = ".tarsk-home.";

}  // namespace

bool is_remote_backup_name(std::string_view name) {
  return name.starts_with(kRemotePrefix) && name.ends_with(kZipSuffix);
}

std::string hostname_from_backup_name(std::string_view name) {
  while (name.ends_with(kZipSuffix)) name.remove_suffix(kZipSuffix.size());
  if (name.size() < kRemotePrefix.size() || !name.starts_with(kRemotePrefix)) return "unknown";
  const std::string_view rest = name.substr(kRemotePrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return "unknown";
  return std::string(rest.substr(dot + 1));
}

void sort_remote_backups(std::vector<RemoteBackupInfo>& backups) {
  std::stable_sort(backups.begin(), backups.end(),
                   [](const RemoteBackupInfo& a, const RemoteBackupInfo& b) {
                     return a.file_name > b.file_name;
                   });
}

Result<void> check_remote_backup_file_name(std::string_view name, std::string_view forbidden) {
  const bool controls = std::any_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
  });
  const bool plain = !name.empty() && name != "." && name != ".." && !controls &&
                     name.find_first_of(forbidden) == std::string_view::npos;
  if (!plain) {
    // A control character is shown as "\xNN", so that the text stays one
    // readable line.
    std::string shown;
    for (const char c : name) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) {
        static constexpr char kHex[] = "0123456789abcdef";
        shown += "\\x";
        shown += kHex[byte >> 4];
        shown += kHex[byte & 0xf];
      } else {
        shown += c;
      }
    }
    return std::unexpected(CoreError::validation("Invalid backup file name: " + shown));
  }
  return {};
}

std::string remote_backup_owner_marker(std::string_view home_id, std::string_view bundle) {
  return std::string(kOwnerMarkerPrefix) + std::string(home_id) + "." + std::string(bundle);
}

std::vector<std::string> remote_backups_past_retention(const std::vector<RemoteBackupInfo>& backups,
                                                       const std::vector<std::string>& other_files,
                                                       std::string_view home_id,
                                                       std::uint32_t keep) {
  std::vector<std::string> doomed;
  if (keep == 0) return doomed;
  const std::set<std::string_view> markers(other_files.begin(), other_files.end());
  std::size_t own = 0;
  for (const RemoteBackupInfo& backup : backups) {
    if (!markers.contains(remote_backup_owner_marker(home_id, backup.file_name))) continue;
    if (++own > keep) doomed.push_back(backup.file_name);
  }
  return doomed;
}

}  // namespace tarsk::core
