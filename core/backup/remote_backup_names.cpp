#include "core/backup/remote_backup_names.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <set>

#include "core/error.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kRemotePrefix = "tarsk-backup-";
constexpr std::string_view kZipSuffix = ".zip";
constexpr std::string_view kOwnerMarkerPrefix = ".tarsk-home.";
constexpr std::string_view kUploadTemporaryPrefix = ".tarsk-upload-";
// "%Y%m%d_%H%M%S"
constexpr std::size_t kStampLength = 15;

bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view text) {
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return value;
}

// The bundles that carry this home's marker and also one of a home that is
// neither this one nor one of its former ids: a killed run of one home
// leaves its marker for a name that another home's run then takes (its
// lookup finds no bundle there), so which of the two wrote it is not
// known.
std::set<std::string, std::less<>> contested_bundles(const std::vector<std::string>& other_files,
                                                     std::string_view home_id,
                                                     const std::vector<std::string>& former_ids) {
  std::set<std::string, std::less<>> own;
  std::set<std::string, std::less<>> others;
  for (const std::string& file : other_files) {
    auto marker = parse_remote_backup_owner_marker(file);
    if (!marker) continue;
    if (marker->home_id == home_id) {
      own.insert(std::move(marker->bundle));
    } else if (std::find(former_ids.begin(), former_ids.end(), marker->home_id) ==
               former_ids.end()) {
      others.insert(std::move(marker->bundle));
    }
  }
  std::set<std::string, std::less<>> contested;
  std::set_intersection(own.begin(), own.end(), others.begin(), others.end(),
                        std::inserter(contested, contested.end()));
  return contested;
}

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

std::optional<OwnerMarker> parse_remote_backup_owner_marker(std::string_view name) {
  if (!name.starts_with(kOwnerMarkerPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kOwnerMarkerPrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  return OwnerMarker{std::string(rest.substr(0, dot)), std::string(rest.substr(dot + 1))};
}

std::vector<RemoteBackupOwner> remote_backup_owners(const std::vector<RemoteBackupInfo>& backups,
                                                    const std::vector<std::string>& other_files,
                                                    std::string_view home_id,
                                                    const std::vector<std::string>& former_ids) {
  const auto contested = contested_bundles(other_files, home_id, former_ids);
  // The first other home named for each bundle.
  std::set<std::string, std::less<>> own;
  std::vector<std::pair<std::string, std::string>> others;
  for (const std::string& file : other_files) {
    auto marker = parse_remote_backup_owner_marker(file);
    if (!marker) continue;
    if (marker->home_id == home_id) {
      own.insert(marker->bundle);
    } else {
      others.emplace_back(std::move(marker->bundle), std::move(marker->home_id));
    }
  }
  std::vector<RemoteBackupOwner> owners;
  owners.reserve(backups.size());
  for (const RemoteBackupInfo& backup : backups) {
    RemoteBackupOwner owner;
    if (contested.contains(backup.file_name)) {
      // Unknown: neither home's own.
    } else if (own.contains(backup.file_name)) {
      owner = {RemoteBackupOwner::Kind::This, std::string(home_id)};
    } else {
      for (const auto& [bundle, other] : others) {
        if (bundle != backup.file_name) continue;
        owner = {RemoteBackupOwner::Kind::Other, other};
        break;
      }
    }
    owners.push_back(std::move(owner));
  }
  return owners;
}

std::string_view remote_backup_owner_text(RemoteBackupOwner::Kind kind) {
  switch (kind) {
    case RemoteBackupOwner::Kind::This:
      return "this";
    case RemoteBackupOwner::Kind::Other:
      return "other";
    case RemoteBackupOwner::Kind::Unknown:
      break;
  }
  return "unknown";
}

std::string remote_backup_listing_json(const std::vector<RemoteBackupInfo>& backups,
                                       const std::vector<std::string>& other_files,
                                       std::string_view home_id,
                                       const std::vector<std::string>& former_ids) {
  std::vector<RemoteBackupOwnerText> owners;
  for (RemoteBackupOwner& owner : remote_backup_owners(backups, other_files, home_id, former_ids))
    owners.push_back({std::string(remote_backup_owner_text(owner.kind)), std::move(owner.home_id)});
  return remote_backup_list_json(backups, owners);
}

std::optional<std::string> next_backup_file_name(std::string_view name) {
  if (!name.starts_with(kRemotePrefix)) return std::nullopt;
  const std::string_view stamp = name.substr(kRemotePrefix.size(), kStampLength);
  if (stamp.size() != kStampLength || stamp[8] != '_' || !digits(stamp.substr(0, 8)) ||
      !digits(stamp.substr(9))) {
    return std::nullopt;
  }
  std::tm time{};
  time.tm_year = number(stamp.substr(0, 4)) - 1900;
  time.tm_mon = number(stamp.substr(4, 2)) - 1;
  time.tm_mday = number(stamp.substr(6, 2));
  time.tm_hour = number(stamp.substr(9, 2));
  time.tm_min = number(stamp.substr(11, 2));
  time.tm_sec = number(stamp.substr(13, 2));
  // The stamp's calendar arithmetic, without a zone's changes; a stamp that
  // names no real time (a 13th month, a 30th of February) has no next.
  const std::tm given = time;
  const std::time_t at = ::timegm(&time);
  if (at == static_cast<std::time_t>(-1) || time.tm_year != given.tm_year ||
      time.tm_mon != given.tm_mon || time.tm_mday != given.tm_mday ||
      time.tm_hour != given.tm_hour || time.tm_min != given.tm_min || time.tm_sec != given.tm_sec) {
    return std::nullopt;
  }
  const std::time_t next = at + 1;
  std::tm carried{};
  if (::gmtime_r(&next, &carried) == nullptr) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", carried.tm_year + 1900,
                carried.tm_mon + 1, carried.tm_mday, carried.tm_hour, carried.tm_min,
                carried.tm_sec);
  if (std::string_view(text).size() != kStampLength) return std::nullopt;
  return std::string(kRemotePrefix) + text +
         std::string(name.substr(kRemotePrefix.size() + kStampLength));
}

std::optional<std::string> BackupNameCandidates::next() {
  if (given_ == kBackupNameAttempts) return std::nullopt;
  if (given_++ > 0) {
    auto following = next_backup_file_name(name_);
    if (!following) {
      given_ = kBackupNameAttempts;
      return std::nullopt;
    }
    name_ = std::move(*following);
  }
  return name_;
}

std::string remote_upload_temporary_name(std::string_view home_id) {
  return std::string(kUploadTemporaryPrefix) + std::string(home_id) + "." + new_uuid() + ".zip";
}

std::vector<std::string> remote_leftovers_of(const std::vector<RemoteBackupInfo>& backups,
                                             const std::vector<std::string>& other_files,
                                             std::string_view home_id) {
  std::set<std::string_view> bundles;
  for (const RemoteBackupInfo& backup : backups) bundles.insert(backup.file_name);
  const std::string temporaries = std::string(kUploadTemporaryPrefix) + std::string(home_id) + ".";
  std::vector<std::string> leftovers;
  for (const std::string& file : other_files) {
    if (file.starts_with(temporaries) && file.ends_with(kZipSuffix) &&
        file.size() > temporaries.size() + kZipSuffix.size()) {
      leftovers.push_back(file);
      continue;
    }
    const auto marker = parse_remote_backup_owner_marker(file);
    if (marker && marker->home_id == home_id && !bundles.contains(marker->bundle))
      leftovers.push_back(file);
  }
  return leftovers;
}

std::vector<BundleToAdopt> remote_bundles_to_adopt(const std::vector<RemoteBackupInfo>& backups,
                                                   const std::vector<std::string>& other_files,
                                                   std::string_view home_id,
                                                   const std::vector<std::string>& former_ids) {
  const std::set<std::string_view> formers(former_ids.begin(), former_ids.end());
  const std::set<std::string_view> files(other_files.begin(), other_files.end());
  std::vector<BundleToAdopt> adopted;
  for (const RemoteBackupInfo& backup : backups) {
    if (files.contains(remote_backup_owner_marker(home_id, backup.file_name))) continue;
    BundleToAdopt bundle{backup.file_name, {}};
    for (const std::string_view former : formers) {
      const std::string marker = remote_backup_owner_marker(former, backup.file_name);
      if (former != home_id && files.contains(marker)) bundle.former_markers.push_back(marker);
    }
    if (!bundle.former_markers.empty()) adopted.push_back(std::move(bundle));
  }
  return adopted;
}

std::vector<std::string> remote_backups_past_retention(const std::vector<RemoteBackupInfo>& backups,
                                                       const std::vector<std::string>& other_files,
                                                       std::string_view home_id, std::uint32_t keep,
                                                       const std::vector<std::string>& former_ids) {
  std::vector<std::string> doomed;
  if (keep == 0) return doomed;
  const std::set<std::string_view> markers(other_files.begin(), other_files.end());
  const auto contested = contested_bundles(other_files, home_id, former_ids);
  std::size_t own = 0;
  for (const RemoteBackupInfo& backup : backups) {
    if (!markers.contains(remote_backup_owner_marker(home_id, backup.file_name)) ||
        contested.contains(backup.file_name))
      continue;
    if (++own > keep) doomed.push_back(backup.file_name);
  }
  return doomed;
}

}  // namespace tarsk::core
