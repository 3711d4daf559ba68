#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace tarsk::app {

// A relative HOME made absolute against the folder the program starts in,
// once at start (before any thread exists), so that every path the program
// derives from it and records (the home folder, the documents root, the
// backups, a staged restore) is absolute, in this run and the ones its
// restarts start.
void make_home_variable_absolute();

// The program's home folder: $HOME/.tarsk.
core::Result<std::filesystem::path> home_folder();

// Creates the home folder (mode 0700) and its missing parents when it is
// missing.
core::Result<void> ensure_home_folder(const std::filesystem::path& home);

// The database address handed to `core::open_database`:
// "sqlite:{home}/tarsk.db".
std::string database_address(const std::filesystem::path& home);

}  // namespace tarsk::app
