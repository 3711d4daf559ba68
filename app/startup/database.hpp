#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/db.hpp"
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

// A home's existing database opened on a thread of its own
// (`core::open_database`: the pool's first connection, which reads the
// whole schema, the write-ahead log, the pending migrations), begun as soon
// as the process holds the home's lock, so that start-up builds the rest of
// the program meanwhile; set-up takes the outcome where it would open it
// (the database phase), failures included. Begun only for a home with its
// key beside its database and no restore staged: anything else reaches the
// database phase as before, the database untouched until then.
class DatabaseOpenAside {
 public:
  explicit DatabaseOpenAside(std::string location);
  DatabaseOpenAside(const DatabaseOpenAside&) = delete;
  DatabaseOpenAside& operator=(const DatabaseOpenAside&) = delete;
  ~DatabaseOpenAside();

  // False when no thread could be had: set-up opens the database itself.
  bool started() const;

  // Waits for the thread and hands over the pool or the failure; once.
  core::Result<core::DbPool> take();

 private:
  struct Opening;
  std::unique_ptr<Opening> opening_;
};

}  // namespace tarsk::app
