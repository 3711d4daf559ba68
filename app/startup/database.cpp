/*
 * Settles where the program's data lives and opens its database in the background. HOME is made
 * absolute first, then the home folder is derived from it and created, and the database address is
 * built from that folder. DatabaseOpenAside runs the opening on a thread and keeps the outcome
 * until take collects it.
 */
#include "app/startup/database.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace tarsk::app {

void make_home_variable_absolute() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  const std::filesystem::path path(home);
  if (path.is_absolute()) return;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return;
  ::setenv("HOME", absolute.c_str(), 1);
}

core::Result<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return std::unexpected(core::CoreError::io("HOME is not set"));
  return std::filesystem::path(home) / ".tarsk";
}

core::Result<void> ensure_home_folder(const std::filesystem::path& home) {
  std::error_code parents;
  if (home.has_parent_path()) std::filesystem::create_directories(home.parent_path(), parents);
  if (parents) return std::unexpected(core::CoreError(parents));
  // EEXIST is accepted so that a second start succeeds; the mode of an existing folder is left
  // alone. It is also returned when a plain file has the name, which the check below turns into an
  // error.
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(core::CoreError(std::error_code(errno, std::generic_category())));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(home, ec)) {
    return std::unexpected(core::CoreError::io(home.string() + " is not a folder"));
  }
  return {};
}

std::string database_address(const std::filesystem::path& home) {
  return "sqlite:" + home.string() + "/tarsk.db";
}

struct DatabaseOpenAside::Opening {
  std::string location;
  std::optional<core::Result<core::DbPool>> outcome;  // written by the thread, read once joined
  std::thread thread;
};

DatabaseOpenAside::DatabaseOpenAside(std::string location) : opening_(std::make_unique<Opening>()) {
  opening_->location = std::move(location);
  try {
    opening_->thread = std::thread(
        [opening = opening_.get()] { opening->outcome = core::open_database(opening->location); });
  } catch (const std::system_error&) {
    opening_.reset();  // no thread to be had: set-up opens it itself
  }
}

DatabaseOpenAside::~DatabaseOpenAside() {
  if (opening_ && opening_->thread.joinable()) opening_->thread.join();
}

bool DatabaseOpenAside::started() const { return opening_ != nullptr; }

core::Result<core::DbPool> DatabaseOpenAside::take() {
  // Joining first makes the thread's write to outcome visible and complete. Call this only when
  // started() is true, and once, because opening_ is null afterwards.
  opening_->thread.join();
  core::Result<core::DbPool> outcome = std::move(*opening_->outcome);
  opening_.reset();
  return outcome;
}

}  // namespace tarsk::app
