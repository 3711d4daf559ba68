#include "core/backup/home_identity.hpp"

#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/read_file.hpp"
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
