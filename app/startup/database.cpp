#include "app/startup/database.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace tarsk::app {

core::Result<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected(core::CoreError::io("HOME is not set"));
  return std::filesystem::path(home) / ".tarsk";
}

core::Result<void> ensure_home_folder(const std::filesystem::path& home) {
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(core::CoreError(std::error_code(errno, std::generic_category())));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(home, ec)) {
    return std::unexpected(core::CoreError::io(home.string() + " is not a folder"));
  }
  return {};
}

core::Result<core::DbPool> open_app_database(const std::filesystem::path& home) {
  return core::open_database("sqlite:" + (home / "tarsk.db").string());
}

}  // namespace tarsk::app
