#include "core/backup/home_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/read_file.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kHomeIdTarget = "tarsk_core::backup";
// More than a uuid and its line ending is not an id of ours.
constexpr std::size_t kMaxHomeIdFileBytes = 256;

std::mutex& home_id_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& home_id_slot() {
  static std::optional<std::string> id;
  return id;
}

std::vector<std::string>& former_ids_slot() {
  static std::vector<std::string> ids;
  return ids;
}

// Where the former ids are still to be read from (under home_id_mutex).
struct FormerIdsSource {
  std::filesystem::path home;
  std::string id;
};
std::optional<FormerIdsSource>& former_ids_source() {
  static std::optional<FormerIdsSource> source;
  return source;
}

// True when nothing at all is at `path`, not even a dangling link.
bool nothing_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The ids an earlier version's place file names that are not `id`: its
// "former" lines in order, then its own id (a renewal it cut short
// between its two writes left the new id there, never used). None for a
// text that is not such a file.
std::optional<std::vector<std::string>> former_ids_in_place(std::string_view text,
                                                            std::string_view id) {
  std::vector<std::string> ids;
  std::string place_id;
  bool has_path = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (key == "id") {
      place_id = value;
    } else if (key == "path") {
      has_path = !value.empty();
    } else if (key == "former" && is_new_uuid_text(value) && value != id &&
               std::find(ids.begin(), ids.end(), value) == ids.end()) {
      ids.emplace_back(value);
    }
  }
  if (!is_new_uuid_text(place_id) || !has_path) return std::nullopt;
  if (place_id != id && std::find(ids.begin(), ids.end(), place_id) == ids.end())
    ids.push_back(place_id);
  return ids;
}

std::vector<std::string> read_former_ids(const std::filesystem::path& home, std::string_view id) {
  const std::filesystem::path file = home / kHomePlaceFileName;
  auto read = base::read_file(file, kMaxHomePlaceBytes);
  if (!read) {
    if (read.error() == std::errc::file_too_large) {
      base::log::warn(kHomeIdTarget, "The home's place in {} is too long; it is passed over",
                      file.string());
    } else if (read.error() != std::errc::no_such_file_or_directory) {
      base::log::warn(kHomeIdTarget, "The home's place in {} is unreadable; it is passed over",
                      file.string());
    }
    return {};
  }
  auto ids = former_ids_in_place(*read, id);
  if (!ids) {
    base::log::warn(kHomeIdTarget, "The home's place in {} is unreadable; it is passed over",
                    file.string());
    return {};
  }
  return std::move(*ids);
}

// The identity of the home's folder: its inode and, where the file system
// keeps one, its birth time ("{inode} {seconds}.{nanoseconds}", the time 0
// without one). None when it cannot be read.
std::optional<std::string> folder_identity(const std::filesystem::path& home) {
  struct statx st {};
  if (::statx(AT_FDCWD, home.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  if ((st.stx_mask & STATX_INO) == 0) return std::nullopt;
  const bool born = (st.stx_mask & STATX_BTIME) != 0;
  return std::to_string(st.stx_ino) + " " + std::to_string(born ? st.stx_btime.tv_sec : 0) + "." +
         std::to_string(born ? st.stx_btime.tv_nsec : 0);
}

struct HomeSeal {
  std::string id;
  std::string folder;
  std::vector<std::string> copied_from;  // oldest first
};

std::string seal_text(const HomeSeal& seal) {
  std::string text = "id " + seal.id + "\nfolder " + seal.folder + "\n";
  for (const std::string& id : seal.copied_from) text += "copied-from " + id + "\n";
  return text;
}

// None for a text that is not a seal.
std::optional<HomeSeal> parse_seal(std::string_view text) {
  HomeSeal seal;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (key == "id" && is_new_uuid_text(value)) {
      seal.id = value;
    } else if (key == "folder" && !value.empty()) {
      seal.folder = value;
    } else if (key == "copied-from" && is_new_uuid_text(value)) {
      seal.copied_from.emplace_back(value);
    } else {
      return std::nullopt;
    }
  }
  if (seal.id.empty() || seal.folder.empty()) return std::nullopt;
  return seal;
}

// The seal as the file holds it: none when there is none, or it is passed
// over (too long, unreadable: with a warning).
std::optional<HomeSeal> read_seal(const std::filesystem::path& home) {
  const std::filesystem::path file = home / kHomeSealFileName;
  auto read = base::read_file(file, kMaxHomeSealBytes);
  if (!read) {
    if (read.error() != std::errc::no_such_file_or_directory)
      base::log::warn(kHomeIdTarget, "The home's seal in {} is unreadable; it is written again",
                      file.string());
    return std::nullopt;
  }
  auto seal = parse_seal(*read);
  if (!seal)
    base::log::warn(kHomeIdTarget, "The home's seal in {} is unreadable; it is written again",
                    file.string());
  return seal;
}

Result<void> write_seal(const std::filesystem::path& home, const HomeSeal& seal) {
  if (auto written = base::write_file_atomically(home / kHomeSealFileName, seal_text(seal), 0600);
      !written)
    return std::unexpected(CoreError(written.error()));
  return {};
}

Result<void> write_home_id(const std::filesystem::path& home, const std::string& id) {
  if (auto written = base::write_file_atomically(home / kHomeIdFileName, id + "\n", 0600); !written)
    return std::unexpected(CoreError(written.error()));
  return {};
}

// The id checked against its seal: a home whose id was sealed in another
// folder is a copy and takes a new id, the seal written first (so that a
// stop between the two writes is finished by the next start, which finds
// its id among the seal's copied-from ids).
Result<void> check_seal(const std::filesystem::path& home, HomeIdentity& identity) {
  const auto folder = folder_identity(home);
  if (!folder) return {};  // nothing to judge by: the id stays
  std::optional<HomeSeal> seal = read_seal(home);
  if (seal && seal->id != identity.id &&
      std::find(seal->copied_from.begin(), seal->copied_from.end(), identity.id) !=
          seal->copied_from.end() &&
      seal->folder == *folder) {
    // A renewal cut short between the seal and the id.
    identity.copied_from = identity.id;
    identity.id = seal->id;
    return write_home_id(home, identity.id);
  }
  if (seal && seal->id == identity.id && seal->folder == *folder) return {};
  HomeSeal renewed{identity.id, *folder, seal ? seal->copied_from : std::vector<std::string>{}};
  if (seal && seal->id == identity.id) {
    identity.copied_from = identity.id;
    renewed.copied_from.push_back(identity.id);
    renewed.id = new_uuid();
    base::log::warn(kHomeIdTarget,
                    "This home is a copy of the home {}: it is the home {} from now on, and "
                    "keeps what that home wrote without pruning it",
                    identity.id, renewed.id);
  }
  TRY(write_seal(home, renewed));
  if (renewed.id != identity.id) {
    identity.id = renewed.id;
    TRY(write_home_id(home, identity.id));
  }
  return {};
}

// A home that is a copy takes no former ids of the place file, which are
// the home's it was copied from.
bool sealed_as_copy(const std::filesystem::path& home) {
  const auto seal = read_seal(home);
  return seal && !seal->copied_from.empty();
}

}  // namespace

Result<std::string> load_or_create_home_id(const std::filesystem::path& home) {
  const std::filesystem::path file = home / kHomeIdFileName;
  auto read = base::read_file(file, kMaxHomeIdFileBytes);
  if (read) {
    const std::string_view text = base::unicode::trim_white_space(*read);
    if (is_new_uuid_text(text)) return std::string(text);
    base::log::warn(kHomeIdTarget, "The home id in {} is unreadable; a new one is made",
                    file.string());
  } else if (read.error() != std::errc::no_such_file_or_directory &&
             read.error() != std::errc::file_too_large) {
    return std::unexpected(CoreError(read.error()));
  }
  std::string id = new_uuid();
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return std::unexpected(CoreError(ec));
  TRY(write_home_id(home, id));
  return id;
}

Result<HomeIdentity> establish_home_identity(const std::filesystem::path& home,
                                             base::AtomicWriteBatch* new_files,
                                             HomeIdentityReads reads) {
  const std::filesystem::path id_file = home / kHomeIdFileName;
  // What a write cut short by a stop left (start-up is the only writer).
  if (reads.temporaries == base::StaleTemporaries::removed_first) {
    base::remove_stale_temporaries(id_file);
    base::remove_stale_temporaries(home / kHomeSealFileName);
  }
  HomeIdentity identity;
  if (new_files != nullptr && nothing_at(id_file)) {
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (ec) return std::unexpected(CoreError(ec));
    identity.id = new_uuid();
    if (auto staged = new_files->stage(id_file, identity.id + "\n", 0600); !staged)
      return std::unexpected(CoreError(staged.error()));
    if (const auto folder = folder_identity(home)) {
      if (auto staged = new_files->stage(home / kHomeSealFileName,
                                         seal_text({identity.id, *folder, {}}), 0600);
          !staged)
        return std::unexpected(CoreError(staged.error()));
    }
    if (reads.former_ids) identity.former_ids = read_former_ids(home, identity.id);
    return identity;
  }
  identity.id = TRY(load_or_create_home_id(home));
  TRY(check_seal(home, identity));
  if (reads.former_ids && !sealed_as_copy(home))
    identity.former_ids = read_former_ids(home, identity.id);
  return identity;
}

std::optional<std::int64_t> home_id_made_at(const std::filesystem::path& home) {
  struct stat st {};
  if (::stat((home / kHomeIdFileName).c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtime);
}

std::vector<std::string> this_home_former_ids() {
  const std::lock_guard lock(home_id_mutex());
  if (auto& source = former_ids_source()) {
    // A copy takes none of the place file's, which are its origin's.
    if (!sealed_as_copy(source->home))
      former_ids_slot() = read_former_ids(source->home, source->id);
    source.reset();
  }
  return former_ids_slot();
}

void set_this_home_former_ids(std::vector<std::string> ids) {
  const std::lock_guard lock(home_id_mutex());
  former_ids_source().reset();
  former_ids_slot() = std::move(ids);
}

void set_this_home_former_ids_from(std::filesystem::path home, std::string id) {
  const std::lock_guard lock(home_id_mutex());
  former_ids_slot().clear();
  former_ids_source() = FormerIdsSource{std::move(home), std::move(id)};
}

std::optional<std::string> this_home_id() {
  const std::lock_guard lock(home_id_mutex());
  return home_id_slot();
}

void set_this_home_id(std::optional<std::string> id) {
  const std::lock_guard lock(home_id_mutex());
  home_id_slot() = std::move(id);
}

Result<std::string> running_home_id(const std::filesystem::path& home) {
  if (auto id = this_home_id()) {
    // Written again when something removed or changed it meanwhile, so
    // that the next start is this home still.
    const std::lock_guard lock(home_id_mutex());
    auto read = base::read_file(home / kHomeIdFileName, kMaxHomeIdFileBytes);
    if (!read || base::unicode::trim_white_space(*read) != *id) {
      const std::string file = (home / kHomeIdFileName).string();
      base::log::warn(kHomeIdTarget, "The home id in {} {}; it is written again from the id {}",
                      file, !read ? "cannot be read" : "changed", *id);
      if (auto written = write_home_id(home, *id); !written)
        base::log::warn(kHomeIdTarget, "Could not write the home id in {}: {}", file,
                        written.error().display());
    }
    return *id;
  }
  return load_or_create_home_id(home);
}

}  // namespace tarsk::core
