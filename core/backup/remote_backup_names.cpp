/*
 * Treats names as the only data: each one is built by joining fixed prefixes, ids and sizes, and
 * read back by prefix, suffix and the position of its dots, without file or network access. The
 * marker builders and parse_remote_backup_owner_marker must keep the same layout, or markers
 * already stored stop being recognised. upload_goes_before reads its list through that parser.
 * next_backup_file_name moves a stamp on by one second, and BackupNameCandidates repeats that step
 * from the last name it gave, which is the one piece of state kept here.
 */
#include "core/backup/remote_backup_names.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/backup/upload_ledger.hpp"
#include "core/error.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kRemotePrefix = "tarsk-backup-";
constexpr std::string_view kZipSuffix = ".zip";
constexpr std::string_view kEarlierMarkerPrefix = ".tarsk-home.";
constexpr std::string_view kUploadMarkerPrefix = ".tarsk-owner.";
constexpr std::string_view kUploadTemporaryPrefix = ".tarsk-upload-";
// "%Y%m%d_%H%M%S"
constexpr std::size_t kStampLength = 15;

// True for empty text, so a caller has to check the length itself.
bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks nothing: the text must already be digits and short enough for an int.
// next_backup_file_name passes two or four digits after its own test.
int number(std::string_view text) {
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

// What stands between the two is not looked at: "tarsk-backup-.zip" passes with neither stamp nor
// host.
bool is_remote_backup_name(std::string_view name) {
  return name.starts_with(kRemotePrefix) && name.ends_with(kZipSuffix);
}

std::string hostname_from_backup_name(std::string_view name) {
  while (name.ends_with(kZipSuffix)) name.remove_suffix(kZipSuffix.size());
  if (name.size() < kRemotePrefix.size() || !name.starts_with(kRemotePrefix)) return "unknown";
  const std::string_view rest = name.substr(kRemotePrefix.size());
  // The first dot ends the stamp, so a host may hold dots:
  // "tarsk-backup-20240102_030405.my.host.zip" gives "my.host". Without a host,
  // "tarsk-backup-20240102_030405.zip" has no dot left once its suffix is gone and gives
  // "unknown".
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return "unknown";
  return std::string(rest.substr(dot + 1));
}

void sort_remote_backups(std::vector<RemoteBackupInfo>& backups) {
  std::stable_sort(backups.begin(), backups.end(),
                   [](const RemoteBackupInfo& a, const RemoteBackupInfo& b) {
                     // The stamp has a fixed width with the year first, so byte order is time
                     // order; within one second the host decides.
                     return a.file_name > b.file_name;
                   });
}

Result<void> check_remote_backup_file_name(std::string_view name, std::string_view forbidden) {
  const bool controls = std::any_of(name.begin(), name.end(), [](char c) {
    // Without the cast, a signed char would make the bytes of UTF-8 text from 0x80 up negative,
    // and they would count as control characters.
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

std::string remote_upload_marker(std::string_view bundle, std::string_view home_id,
                                 std::string_view upload_id, std::int64_t size) {
  // Neither id may hold a dot, since the parser cuts the name at its last three dots.
  return remote_upload_marker_prefix(bundle) + std::string(home_id) + "." + std::string(upload_id) +
         "." + std::to_string(size);
}

std::string remote_upload_marker_prefix(std::string_view bundle) {
  return std::string(kUploadMarkerPrefix) + std::string(bundle) + ".";
}

// The home's id stands before the bundle here, the reverse of an upload's marker, so this form is
// read from its front.
std::string earlier_owner_marker(std::string_view home_id, std::string_view bundle) {
  return std::string(kEarlierMarkerPrefix) + std::string(home_id) + "." + std::string(bundle);
}

std::optional<OwnerMarker> parse_remote_backup_owner_marker(std::string_view name) {
  if (name.starts_with(kUploadMarkerPrefix)) {
    // "{bundle}.{home id}.{upload id}.{size}", read from its end: the
    // bundle's name may hold dots.
    std::string_view rest = name.substr(kUploadMarkerPrefix.size());
    std::string_view parts[3];
    // Each turn cuts the last field off. "B.zip.H.U.42" gives "42", then "U", then "H", and leaves
    // "B.zip" as the bundle, so the parts are in reverse order of writing.
    for (std::string_view& part : parts) {
      const std::size_t dot = rest.rfind('.');
      if (dot == std::string_view::npos) return std::nullopt;
      part = rest.substr(dot + 1);
      rest = rest.substr(0, dot);
    }
    const std::string_view size = parts[0];
    // The size as the writer wrote it: no sign, no leading zero.
    if (size.empty() || size.size() > 18 || !digits(size) || (size.size() > 1 && size[0] == '0') ||
        !is_new_uuid_text(parts[1]) || !is_new_uuid_text(parts[2]) || !is_remote_backup_name(rest))
      return std::nullopt;
    // At most 18 digits stay below 10^18, which fits an int64, so the sum cannot overflow.
    std::int64_t bytes = 0;
    for (const char c : size) bytes = bytes * 10 + (c - '0');
    return OwnerMarker{std::string(rest), std::string(parts[2]), std::string(parts[1]), bytes};
  }
  if (!name.starts_with(kEarlierMarkerPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kEarlierMarkerPrefix.size());
  // The first dot ends the home's id and the bundle keeps its own dots. Neither part is held to
  // the uuid or bundle name tests of the newer form.
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  return OwnerMarker{std::string(rest.substr(dot + 1)), std::string(rest.substr(0, dot)),
                     std::nullopt, std::nullopt};
}

std::optional<std::string> next_backup_file_name(std::string_view name) {
  if (!name.starts_with(kRemotePrefix)) return std::nullopt;
  // substr stops at the end of the name, so a short name gives a short stamp; the length test must
  // come before stamp[8] is read.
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
  // timegm rewrites its argument into a real date: 20230230 becomes the 2nd of March, which then
  // differs from the copy taken before the call. A second of 60 is refused in the same way. The
  // test for -1 also refuses 19691231_235959, whose true value it is.
  const std::time_t at = ::timegm(&time);
  if (at == static_cast<std::time_t>(-1) || time.tm_year != given.tm_year ||
      time.tm_mon != given.tm_mon || time.tm_mday != given.tm_mday ||
      time.tm_hour != given.tm_hour || time.tm_min != given.tm_min || time.tm_sec != given.tm_sec) {
    return std::nullopt;
  }
  // For example 20231231_235959 becomes 20240101_000000.
  const std::time_t next = at + 1;
  std::tm carried{};
  if (::gmtime_r(&next, &carried) == nullptr) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", carried.tm_year + 1900,
                carried.tm_mon + 1, carried.tm_mday, carried.tm_hour, carried.tm_min,
                carried.tm_sec);
  // A year past 9999 would need a 16th character, which the fixed stamp length has no room for.
  if (std::string_view(text).size() != kStampLength) return std::nullopt;
  return std::string(kRemotePrefix) + text +
         std::string(name.substr(kRemotePrefix.size() + kStampLength));
}

std::optional<std::string> BackupNameCandidates::next() {
  if (given_ == kBackupNameAttempts) return std::nullopt;
  // The first call returns the name as it was given, and each later one moves it on first, so the
  // 60th name is 59 seconds after the first.
  if (given_++ > 0) {
    auto following = next_backup_file_name(name_);
    if (!following) {
      // A name without a usable stamp is given once; using up the count makes every later call
      // return none at once.
      given_ = kBackupNameAttempts;
      return std::nullopt;
    }
    name_ = std::move(*following);
  }
  return name_;
}

// Settles which of several uploads under one name comes first: the smallest id in byte order, with
// an earlier version's marker, which has no id, before them all. The upload's own marker may be in
// the list, since an equal id is not smaller.
bool upload_goes_before(const std::vector<std::string>& other_files, std::string_view bundle,
                        std::string_view upload_id) {
  for (const std::string& file : other_files) {
    const auto marker = parse_remote_backup_owner_marker(file);
    if (marker && marker->bundle == bundle &&
        (!marker->upload_id || *marker->upload_id < upload_id))
      return true;
  }
  return false;
}

std::string remote_upload_temporary_name(std::string_view home_id, std::string_view upload_id) {
  return std::string(kUploadTemporaryPrefix) + std::string(home_id) + "." + std::string(upload_id) +
         std::string(kZipSuffix);
}

// The length test refuses an empty id and also guards the subtraction below: ".tarsk-upload-H.zip"
// matches both start and end for home "H" by sharing one dot, and its 19 characters less 16 and 4
// would wrap around.
std::optional<std::string> remote_upload_temporary_id(std::string_view name,
                                                      std::string_view home_id) {
  const std::string start = std::string(kUploadTemporaryPrefix) + std::string(home_id) + ".";
  if (!name.starts_with(start) || !name.ends_with(kZipSuffix) ||
      name.size() <= start.size() + kZipSuffix.size())
    return std::nullopt;
  return std::string(name.substr(start.size(), name.size() - start.size() - kZipSuffix.size()));
}

}  // namespace tarsk::core
