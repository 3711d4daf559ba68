#pragma once

#include <filesystem>

#include "core/db.hpp"

namespace tarsk::app {

// The program's home folder: $HOME/.tarsk.
core::Result<std::filesystem::path> home_folder();

// Creates the home folder (mode 0700) when it is missing.
core::Result<void> ensure_home_folder(const std::filesystem::path& home);

// Opens the pooled database `tarsk.db` in the home folder and brings its
// schema up to date.
core::Result<core::DbPool> open_app_database(const std::filesystem::path& home);

}  // namespace tarsk::app
