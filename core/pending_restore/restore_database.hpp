#pragma once

// Direct access to a staged or restored database file, outside the
// application's connection pool (which does not exist yet while a restore
// is applied at start-up): one connection, single statements, every
// failure a `CoreError` with a fixed text.
//
// A labelled failure is Gateway "{label}: {SQLite's message for the
// connection}" ("unknown SQLite error" when there is no connection).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

struct sqlite3_stmt;

namespace tarsk::core::pending_restore {

// One prepared statement of a restore connection, finalized on destruction.
class RestoreStatement {
 public:
  RestoreStatement(base::sqlite::Connection& conn, sqlite3_stmt* stmt)
      : conn_(&conn), stmt_(stmt) {}
  RestoreStatement(RestoreStatement&& other) noexcept;
  RestoreStatement& operator=(RestoreStatement&&) = delete;
  RestoreStatement(const RestoreStatement&) = delete;
  ~RestoreStatement();

  base::sqlite::Connection& connection() const { return *conn_; }
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  base::sqlite::Connection* conn_;
  sqlite3_stmt* stmt_;
};

enum class RestoreStep { Row, Done };

// Opens the file read-only or read-write, never creating it, with extended
// result codes and a busy time-out of 5000 ms. Validation "Pending restore
// database path is not valid UTF-8: {path}", "Pending restore database path
// contains NUL"; labelled "open pending restore database".
Result<base::sqlite::Connection> open_restore_database(const std::filesystem::path& path,
                                                       bool writable);

// `open_restore_database` read-write for a staged database, whose commits
// need not each reach the disk: staging flushes the file once it is done
// with it, and a staging folder that a stop leaves is removed whole, so the
// connection skips the flush of every commit (`PRAGMA synchronous=OFF`).
// The same failures, or Gateway "Pending restore SQLite command failed:
// {message}".
Result<base::sqlite::Connection> open_staged_database_for_writing(
    const std::filesystem::path& path);

// Whether a table of that name exists (not a failure when it does not).
Result<bool> restore_table_exists(base::sqlite::Connection& conn, std::string_view table);

// Validation "Pending restore SQL contains NUL"; labelled "prepare pending
// restore statement".
Result<RestoreStatement> prepare_restore_statement(base::sqlite::Connection& conn,
                                                   std::string_view sql);

// Labelled "read pending restore statement".
Result<RestoreStep> step_restore_statement(RestoreStatement& stmt);

// Column 0 of the current row: none for NULL. Validation "Pending restore
// SQLite text is not valid UTF-8: {error}".
Result<std::optional<std::string>> read_restore_text(RestoreStatement& stmt);

// Binds a copy of `text` to ?1. Validation "Pending restore SQLite value
// contains NUL"; labelled "bind pending restore statement".
Result<void> bind_restore_text(RestoreStatement& stmt, std::string_view text);

// Prepare, bind `text` to ?1, one step that must finish the statement
// (labelled "execute pending restore statement" otherwise).
Result<void> execute_restore_statement(base::sqlite::Connection& conn, std::string_view sql,
                                       std::string_view text);

// Every row of "PRAGMA quick_check(1)", column 0 as text (NULL as ""):
// one row "ok" for a sound database. With `table`, the check of that table
// and its indexes alone ("PRAGMA quick_check({table})"), every row. The
// failures of preparing, stepping and reading.
Result<std::vector<std::string>> restore_quick_check(base::sqlite::Connection& conn,
                                                     std::string_view table = {});

// SQL that returns no rows, run in one go. Validation "Pending restore SQL
// contains NUL"; Gateway "Pending restore SQLite command failed: {message}".
Result<void> exec_restore_sql(base::sqlite::Connection& conn, std::string_view sql);

}  // namespace tarsk::core::pending_restore
