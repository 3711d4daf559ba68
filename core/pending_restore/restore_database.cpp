/*
 * Opens a restore's SQLite file on a connection of its own and runs statements on it through the C
 * API. A statement is prepared, given at most one text, stepped, and its first column read; the
 * table lookup, the one-step execution and the quick check are built from those pieces, while SQL
 * without results goes straight to SQLite's exec. Each statement keeps a pointer to the connection
 * object it was prepared on, so that object has to outlive the statement and stay where it is.
 * Failures come back as values, and the callers here stop at the first one.
 */
#include "core/pending_restore/restore_database.hpp"

#include <sqlite3.h>

#include <chrono>
#include <utility>

#include "base/sqlite/identifier.hpp"
#include "base/unicode.hpp"

namespace tarsk::core::pending_restore {
namespace {

// SQLite's message describes the latest call on the connection, so this has to run before anything
// else uses `db`. The text is copied, so the error may outlive the connection.
CoreError labelled(std::string_view label, sqlite3* db) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return CoreError::gateway(std::string(label) + ": " +
                            (message != nullptr ? message : "unknown SQLite error"));
}

// Text with a NUL is refused whole, because a C string would end there: "a\0b" would be taken as
// "a".
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// The source is left with a null handle, so its destructor finalizes nothing and the statement is
// finalized once, by its last holder.
RestoreStatement::RestoreStatement(RestoreStatement&& other) noexcept
    : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}

RestoreStatement::~RestoreStatement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<base::sqlite::Connection> open_restore_database(const std::filesystem::path& path,
                                                       bool writable) {
  const std::string& text = path.native();
  // A NUL is valid UTF-8 and passes this check, hence the separate one after it.
  if (!base::unicode::validate_utf8(text))
    return std::unexpected(
        CoreError::validation("Pending restore database path is not valid UTF-8: " + text));
  if (has_nul(text))
    return std::unexpected(CoreError::validation("Pending restore database path contains NUL"));
  auto conn =
      base::sqlite::Connection::open(path, writable ? base::sqlite::Connection::Mode::ReadWrite
                                                    : base::sqlite::Connection::Mode::ReadOnly);
  if (!conn)
    return std::unexpected(
        CoreError::gateway("open pending restore database: " + conn.error().message));
  sqlite3_extended_result_codes(conn->handle(), 1);
  // With a time-out, a lock held by another connection is waited for instead of failing the
  // statement at once.
  if (sqlite3_busy_timeout(conn->handle(), 5000) != SQLITE_OK)
    return std::unexpected(labelled("open pending restore database", conn->handle()));
  // The connection object moves here, so statements may be prepared only on the one the caller
  // ends up holding.
  return std::move(*conn);
}

Result<base::sqlite::Connection> open_staged_database_for_writing(
    const std::filesystem::path& path) {
  auto conn = open_restore_database(path, true);
  if (!conn) return conn;
  // The setting belongs to this connection and is not stored in the file: whoever opens the
  // database later gets the usual flushing back.
  if (auto unsynced = exec_restore_sql(*conn, "PRAGMA synchronous=OFF"); !unsynced)
    return std::unexpected(unsynced.error());
  return conn;
}

// The name is compared byte for byte, so "Notes" is not found when the table was created as
// "notes", although SQL itself would accept either. Views do not count.
Result<bool> restore_table_exists(base::sqlite::Connection& conn, std::string_view table) {
  auto stmt = prepare_restore_statement(
      conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = bind_restore_text(*stmt, table); !bound) return std::unexpected(bound.error());
  auto step = step_restore_statement(*stmt);
  if (!step) return std::unexpected(step.error());
  return *step == RestoreStep::Row;
}

// Only the first statement of `sql` is compiled; text after it is ignored. The length is passed
// along, so the view need not end in a NUL.
Result<RestoreStatement> prepare_restore_statement(base::sqlite::Connection& conn,
                                                   std::string_view sql) {
  if (has_nul(sql))
    return std::unexpected(CoreError::validation("Pending restore SQL contains NUL"));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    // After a failed prepare the handle is null and finalizing it does nothing, which leaves the
    // error message in place for the next line.
    sqlite3_finalize(stmt);
    return std::unexpected(labelled("prepare pending restore statement", conn.handle()));
  }
  return RestoreStatement(conn, stmt);
}

// Whatever is neither a row nor the end is a failure, a lock that outlasted the busy time-out
// included. Stop at `Done`: another step would run the statement again from its start.
Result<RestoreStep> step_restore_statement(RestoreStatement& stmt) {
  const int rc = sqlite3_step(stmt.handle());
  if (rc == SQLITE_ROW) return RestoreStep::Row;
  if (rc == SQLITE_DONE) return RestoreStep::Done;
  return std::unexpected(labelled("read pending restore statement", stmt.connection().handle()));
}

Result<std::optional<std::string>> read_restore_text(RestoreStatement& stmt) {
  // The type is asked first, since reading the value as text may convert it; the byte count comes
  // after the text, so that it counts the converted form. A NULL gives none, an empty text gives
  // "".
  if (sqlite3_column_type(stmt.handle(), 0) == SQLITE_NULL) return std::nullopt;
  const auto* bytes = sqlite3_column_text(stmt.handle(), 0);
  const int length = sqlite3_column_bytes(stmt.handle(), 0);
  // Copied at once: SQLite's buffer lasts only until the statement is stepped again or finalized.
  std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  if (auto valid = base::unicode::validate_utf8(text); !valid)
    return std::unexpected(CoreError::validation(
        "Pending restore SQLite text is not valid UTF-8: " + valid.error().message()));
  return text;
}

Result<void> bind_restore_text(RestoreStatement& stmt, std::string_view text) {
  if (has_nul(text))
    return std::unexpected(CoreError::validation("Pending restore SQLite value contains NUL"));
  if (sqlite3_bind_text(stmt.handle(), 1, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(labelled("bind pending restore statement", stmt.connection().handle()));
  return {};
}

Result<void> execute_restore_statement(base::sqlite::Connection& conn, std::string_view sql,
                                       std::string_view text) {
  auto stmt = prepare_restore_statement(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = bind_restore_text(*stmt, text); !bound) return bound;
  // A statement that yields a row fails here too, so this suits writes and not queries.
  if (sqlite3_step(stmt->handle()) != SQLITE_DONE)
    return std::unexpected(labelled("execute pending restore statement", conn.handle()));
  return {};
}

// Returns the rows without judging them: damage is reported as text in a successful result, and
// the caller has to compare with "ok".
Result<std::vector<std::string>> restore_quick_check(base::sqlite::Connection& conn,
                                                     std::string_view table) {
  auto check = prepare_restore_statement(
      conn, table.empty() ? std::string("PRAGMA quick_check(1)")
                          : "PRAGMA quick_check(" + base::sqlite::quote_identifier(table) + ")");
  if (!check) return std::unexpected(check.error());
  std::vector<std::string> rows;
  for (;;) {
    auto step = step_restore_statement(*check);
    if (!step) return std::unexpected(step.error());
    if (*step == RestoreStep::Done) return rows;
    auto text = read_restore_text(*check);
    if (!text) return std::unexpected(text.error());
    rows.push_back(text->value_or(""));
  }
}

// `sql` may hold several statements. They run in order up to the first that fails, and those
// before it stay done unless the text opened a transaction.
Result<void> exec_restore_sql(base::sqlite::Connection& conn, std::string_view sql) {
  if (has_nul(sql))
    return std::unexpected(CoreError::validation("Pending restore SQL contains NUL"));
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(conn.handle(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is SQLite's own allocation: it is copied before it is freed, and the
    // connection's message stands in when there is none.
    std::string reason = message != nullptr ? message : sqlite3_errmsg(conn.handle());
    sqlite3_free(message);
    return std::unexpected(CoreError::gateway("Pending restore SQLite command failed: " + reason));
  }
  return {};
}

}  // namespace tarsk::core::pending_restore
