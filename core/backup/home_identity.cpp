#include "core/backup/home_identity.hpp"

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

std::function<void(int)>& step_hook() {
  static std::function<void(int)> hook;
  return hook;
}

void step_done(int step) {
  if (step_hook()) step_hook()(step);
}

// More than a few dozen former ids and a long path is not a place file of
// ours.
constexpr std::size_t kMaxPlaceFileBytes = 64 << 10;

// A path on one line: "%" and line feeds escaped.
std::string escape_line(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '\r') {
      out += "%0D";
    } else {
      out += c;
    }
  }
  return out;
}

struct HomePlace {
  std::string id;
  std::string path;  // escaped
  std::string machine;
  std::vector<std::string> former_ids;
};

std::optional<HomePlace> parse_place(std::string_view text) {
  HomePlace place;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (key == "id") {
      place.id = value;
    } else if (key == "path") {
      place.path = value;
    } else if (key == "machine") {
      place.machine = value;
    } else if (key == "former" && is_new_uuid_text(value)) {
      place.former_ids.emplace_back(value);
    }
  }
  if (!is_new_uuid_text(place.id) || place.path.empty()) return std::nullopt;
  return place;
}

std::string place_text(const HomePlace& place) {
  std::string text =
      "id " + place.id + "\npath " + place.path + "\nmachine " + place.machine + "\n";
  for (const std::string& former : place.former_ids) text += "former " + former + "\n";
  return text;
}

// True when nothing at all is at `path`, not even a dangling link.
bool nothing_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string first_line_of(const char* path) {
  auto read = base::read_file(path, 256);
  if (!read) return {};
  return std::string(base::unicode::trim_white_space(*read));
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
  if (auto written = base::write_file_atomically(file, id + "\n", 0600); !written)
    return std::unexpected(CoreError(written.error()));
  return id;
}

std::string machine_id() {
  std::string id = first_line_of("/etc/machine-id");
  if (id.empty()) id = first_line_of("/var/lib/dbus/machine-id");
  // One word on its line.
  if (id.find_first_of(" \t\r\n") != std::string::npos) id.clear();
  return id;
}

Result<HomeIdentity> establish_home_identity(const std::filesystem::path& home,
                                             base::AtomicWriteBatch* new_files) {
  const std::filesystem::path file = home / kHomePlaceFileName;
  const std::filesystem::path id_file = home / kHomeIdFileName;
  std::error_code ec;
  std::filesystem::path where = std::filesystem::absolute(home, ec).lexically_normal();
  if (ec) return std::unexpected(CoreError(ec));
  std::string here = where.string();
  while (here.size() > 1 && here.ends_with('/')) here.pop_back();
  // What a write cut short by a stop left (start-up is the only writer).
  base::remove_stale_temporaries(id_file);
  base::remove_stale_temporaries(file);
  HomeIdentity identity;
  if (new_files != nullptr && nothing_at(id_file) && nothing_at(file)) {
    std::filesystem::create_directories(home, ec);
    if (ec) return std::unexpected(CoreError(ec));
    identity.id = new_uuid();
    if (auto staged = new_files->stage(id_file, identity.id + "\n", 0600); !staged)
      return std::unexpected(CoreError(staged.error()));
    const HomePlace place{identity.id, escape_line(here), machine_id(), {}};
    if (auto staged = new_files->stage(file, place_text(place), 0600); !staged)
      return std::unexpected(CoreError(staged.error()));
    return identity;
  }
  identity.id = TRY(load_or_create_home_id(home));
  const HomePlace current{identity.id, escape_line(here), machine_id(), {}};
  std::optional<HomePlace> recorded;
  if (auto read = base::read_file(file, kMaxPlaceFileBytes)) {
    recorded = parse_place(*read);
    if (!recorded)
      base::log::warn(kHomeIdTarget, "The home's place in {} is unreadable", file.string());
  } else if (read.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(CoreError(read.error()));
  }
  HomePlace place = current;
  if (recorded) {
    place.former_ids = recorded->former_ids;
    // A renewal cut short between its two writes: the place file has the
    // new id, the id file still the one it replaced.
    std::string id = identity.id;
    if (recorded->id != id && std::find(recorded->former_ids.begin(), recorded->former_ids.end(),
                                        id) != recorded->former_ids.end()) {
      id = recorded->id;
    }
    if (recorded->path == current.path && recorded->machine == current.machine) {
      if (id == recorded->id && id == identity.id) {
        identity.former_ids = std::move(place.former_ids);
        return identity;
      }
      // The id file was replaced here: the id the place had is a former one.
      if (recorded->id != id && std::find(place.former_ids.begin(), place.former_ids.end(),
                                          recorded->id) == place.former_ids.end())
        place.former_ids.push_back(recorded->id);
      place.id = id;
    } else {
      // Copied or moved: a new id, the one it had kept as a former id.
      if (std::find(place.former_ids.begin(), place.former_ids.end(), id) == place.former_ids.end())
        place.former_ids.push_back(id);
      place.id = new_uuid();
      identity.renewed = true;
      base::log::warn(kHomeIdTarget,
                      "This home was copied or moved (it was {} on machine {}); it has a new "
                      "id, {}, and the backups of its former id count as another home's",
                      recorded->path, recorded->machine.empty() ? "unknown" : recorded->machine,
                      place.id);
    }
  }
  if (auto written = base::write_file_atomically(file, place_text(place), 0600); !written)
    return std::unexpected(CoreError(written.error()));
  step_done(1);
  if (place.id != identity.id) {
    if (auto written = base::write_file_atomically(home / kHomeIdFileName, place.id + "\n", 0600);
        !written)
      return std::unexpected(CoreError(written.error()));
  }
  step_done(2);
  identity.id = place.id;
  identity.former_ids = std::move(place.former_ids);
  return identity;
}

void set_home_identity_step_hook_for_testing(std::function<void(int step)> hook) {
  step_hook() = std::move(hook);
}

std::vector<std::string> this_home_former_ids() {
  const std::lock_guard lock(home_id_mutex());
  return former_ids_slot();
}

void set_this_home_former_ids(std::vector<std::string> ids) {
  const std::lock_guard lock(home_id_mutex());
  former_ids_slot() = std::move(ids);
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
  if (auto id = this_home_id()) return *id;
  return load_or_create_home_id(home);
}

bool written_by_this_home(const std::optional<std::string>& recorded) {
  return recorded == this_home_id();
}

}  // namespace tarsk::core
