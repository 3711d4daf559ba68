/*
 * Gives tests throwaway folders and SQLite databases, and reads query results back as text. A
 * folder or database that cannot be set up throws std::runtime_error, while a failing query is
 * recorded as a test failure and lets the test run on. query_value builds on query_column, which
 * turns the first column of each row into text through as_text.
 */
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <variant>

namespace tarsk::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  // mkdtemp overwrites the six X's in place, so the pattern must be a writable string and holds
  // the real folder name afterwards.
  std::string pattern = (parent / "tarsk-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

std::unique_ptr<TempDir> temp_dir_on_another_volume() {
  const std::filesystem::path memory = "/dev/shm";
  struct stat there {
  }, here{};
  // Hard links cannot cross devices, so differing st_dev values prove the other volume; a
  // temporary folder that itself lies on /dev/shm's device gives null.
  if (::stat(memory.c_str(), &there) != 0 || !S_ISDIR(there.st_mode) ||
      ::stat(std::filesystem::temp_directory_path().c_str(), &here) != 0 ||
      there.st_dev == here.st_dev || ::access(memory.c_str(), W_OK) != 0)
    return nullptr;
  return std::make_unique<TempDir>(memory);
}

TempDir::~TempDir() {
  // With an error_code a failed removal is dropped instead of thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

base::sqlite::Connection open_test_database(const std::filesystem::path& file) {
  auto conn = base::sqlite::Connection::open(file);
  if (!conn) throw std::runtime_error("open failed: " + conn.error().message);
  // A running program writes beside the test (its background work starts
  // after its first answer): wait for its write locks as its own
  // connections do, rather than fail at the first one.
  if (auto waits = conn->set_busy_timeout(std::chrono::seconds(10)); !waits)
    throw std::runtime_error("busy timeout failed: " + waits.error().message);
  // The busy timeout is already set here, since switching to WAL can itself meet a lock. SQLite
  // keeps foreign_keys per connection, so each open sets it again.
  for (const char* pragma : {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys=ON;"}) {
    auto done = conn->execute(pragma);
    if (!done) throw std::runtime_error(std::string(pragma) + " failed: " + done.error().message);
  }
  return std::move(*conn);
}

namespace {
std::string as_text(const base::sqlite::Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return fmt::format("{}", *d);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return "<blob>";
}
}  // namespace

std::vector<std::string> query_column(base::sqlite::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << "prepare failed: " << stmt.error().message << "\n" << sql;
    return out;
  }
  while (true) {
    auto row = stmt->step();
    if (!row) {
      ADD_FAILURE() << "query failed: " << row.error().message << "\n" << sql;
      return out;
    }
    // A step has three outcomes: an error, handled above, false after the last row, and true with
    // a row to read.
    if (!*row) break;
    out.push_back(as_text(stmt->value_at(0)));
  }
  return out;
}

std::string query_value(base::sqlite::Connection& conn, const std::string& sql) {
  auto rows = query_column(conn, sql);
  // No rows fails here too, and a failed query therefore records a second failure.
  if (rows.size() != 1) {
    ADD_FAILURE() << "expected one row, got " << rows.size() << "\n" << sql;
    return {};
  }
  return rows[0];
}

}  // namespace tarsk::testing
