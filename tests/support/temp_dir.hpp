#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/sqlite/connection.hpp"

namespace tarsk::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  // A fresh folder under `parent` instead.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A fresh folder on another volume than the system's temporary folder (the
// memory file system at /dev/shm), where files cannot be linked to from
// there; none when this machine has no such volume.
std::unique_ptr<TempDir> temp_dir_on_another_volume();

// Opens (creating) a database file the way the program does: WAL journal,
// then foreign keys on, waiting up to 10 s for another writer's lock. Fails
// the current test on error.
base::sqlite::Connection open_test_database(const std::filesystem::path& file);

// Runs one SQL query and returns its first column as text, one entry per row
// (NULL as "NULL"). Fails the current test on error.
std::vector<std::string> query_column(base::sqlite::Connection& conn, const std::string& sql);
// The single value of a one-row, one-column query, as text.
std::string query_value(base::sqlite::Connection& conn, const std::string& sql);

}  // namespace tarsk::testing
