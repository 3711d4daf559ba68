#pragma once

#include <filesystem>

#include "base/sqlite/connection.hpp"

namespace tarsk::app {

// The program's home folder: $HOME/.tarsk.
base::sqlite::Result<std::filesystem::path> home_folder();

// Creates the home folder (mode 0700) when it is missing.
base::sqlite::Result<void> ensure_home_folder(const std::filesystem::path& home);

// Opens (creating) the database file: WAL journal, then foreign keys on, then
// every pending migration. Logs "Database initialized at {path}" on success.
base::sqlite::Result<base::sqlite::Connection> open_app_database(const std::filesystem::path& file);

}  // namespace tarsk::app
