#include "app/startup/database.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "base/result.hpp"
#include "migration/migrator.hpp"

namespace tarsk::app {
namespace {
constexpr std::string_view kTarget = "tarsk_core::db";
}

base::sqlite::Result<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::unexpected(base::sqlite::Error::generic("HOME is not set"));
  }
  return std::filesystem::path(home) / ".tarsk";
}

base::sqlite::Result<void> ensure_home_folder(const std::filesystem::path& home) {
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(base::sqlite::Error::generic(
        "Failed to create " + home.string() + ": " + std::strerror(errno)));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(home, ec)) {
    return std::unexpected(base::sqlite::Error::generic(home.string() + " is not a folder"));
  }
  return {};
}

base::sqlite::Result<base::sqlite::Connection> open_app_database(const std::filesystem::path& file) {
  auto conn = TRY(base::sqlite::Connection::open(file));
  TRY(conn.execute("PRAGMA journal_mode=WAL;"));
  TRY(conn.execute("PRAGMA foreign_keys=ON;"));
  TRY(migration::run_pending_migrations(conn));
  base::log::info(kTarget, "Database initialized at {}", file.string());
  return conn;
}

}  // namespace tarsk::app
