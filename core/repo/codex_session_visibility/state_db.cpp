/*
 * Runs SQL on Codex's state database and turns rows and SQLite failures into plain values and
 * CoreErrors. Queries and updates with values share one helper that checks, prepares and binds,
 * after which each function steps its own statement and lets it go before returning. The caller
 * owns the connection, and none of these functions begins or ends a transaction by itself, so
 * several calls can run inside one the caller has opened.
 */
#include "core/repo/codex_session_visibility/state_db.hpp"

#include "core/repo/conversation/conversation_repo.hpp"

namespace tarsk::core::codex {
namespace {

namespace sqlite = base::sqlite;

// `what` has to read on from "Failed to": "open state_5.sqlite" gives "Failed to open
// state_5.sqlite: ...".
CoreError state_db_error(std::string_view what, const sqlite::Error& error) {
  return CoreError::gateway("Failed to " + std::string(what) + ": " + error.message);
}

// SQLite takes SQL and file names as C strings, which end at the first NUL, so text holding one
// would be cut short without notice.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<sqlite::Statement> prepare_bound(sqlite::Connection& db, std::string_view sql,
                                        const std::vector<std::string>& values) {
  if (holds_nul(sql)) return std::unexpected(CoreError::gateway("Invalid SQL"));
  for (const auto& value : values)
    if (holds_nul(value)) return std::unexpected(CoreError::gateway("Invalid SQLite bind value"));
  auto statement = db.prepare(sql);
  if (!statement)
    return std::unexpected(state_db_error("prepare state_5.sqlite statement", statement.error()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] fills the first "?".
    if (auto bound = statement->bind(static_cast<int>(i + 1), std::string_view(values[i])); !bound)
      return std::unexpected(state_db_error("bind state_5.sqlite parameter", bound.error()));
  }
  return std::move(*statement);
}

}  // namespace

Result<sqlite::Connection> open_state_db(const std::filesystem::path& path) {
  if (holds_nul(path.native()))
    return std::unexpected(CoreError::gateway("Invalid state_5.sqlite path"));
  auto db = sqlite::Connection::open(path, sqlite::Connection::Mode::ReadWrite);
  if (!db) return std::unexpected(state_db_error("open state_5.sqlite", db.error()));
  return std::move(*db);
}

Result<void> state_db_exec(sqlite::Connection& db, std::string_view sql) {
  if (holds_nul(sql)) return std::unexpected(CoreError::gateway("Invalid SQL"));
  if (auto done = db.execute(sql); !done)
    return std::unexpected(CoreError::gateway("state_5.sqlite: " + done.error().message));
  return {};
}

Result<std::uint64_t> state_db_execute(sqlite::Connection& db, std::string_view sql,
                                       const std::vector<std::string>& values) {
  auto statement = TRY(prepare_bound(db, sql, values));
  auto step = statement.step();
  // A step that yields a row is treated as a failure too, so this is only for statements that
  // return none, such as an UPDATE. In that case the step has no error of its own and the message
  // is taken from the connection.
  if (!step || *step)
    return std::unexpected(CoreError::gateway(
        "Failed to execute state_5.sqlite statement: " +
        (step ? sqlite::last_error(db.handle(), 0).message : step.error().message)));
  // Read directly after the step, since the next change on this connection replaces the number.
  return static_cast<std::uint64_t>(db.changes());
}

Result<std::uint64_t> state_db_query_count(sqlite::Connection& db, std::string_view sql,
                                           const std::vector<std::string>& values) {
  auto statement = TRY(prepare_bound(db, sql, values));
  auto row = statement.step();
  if (!row) return std::unexpected(state_db_error("query state_5.sqlite", row.error()));
  // No row at all counts as 0, not as an error.
  if (!*row || statement.column_count() == 0) return 0;
  const auto count = statement.get_optional_int64(statement.column_name(0));
  if (!count) return std::unexpected(state_db_error("query state_5.sqlite", count.error()));
  // NULL and negative values become 0, which keeps the cast from wrapping to a huge number. The
  // comparison also guards `**count`: it is reached only when a value is present.
  return count->value_or(0) > 0 ? static_cast<std::uint64_t>(**count) : 0;
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> state_db_query_text_counts(
    sqlite::Connection& db, std::string_view sql) {
  auto statement = TRY(prepare_bound(db, sql, {}));
  std::vector<std::pair<std::string, std::uint64_t>> rows;
  if (statement.column_count() < 2) return rows;
  // The names are copied before the first step because SQLite may discard its own name text when
  // that step prepares the statement again. Values are looked up by name, so the two columns need
  // different ones.
  const std::string text_column(statement.column_name(0));
  const std::string count_column(statement.column_name(1));
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(state_db_error("query state_5.sqlite", row.error()));
    if (!*row) break;
    auto text = statement.get_optional_text(text_column);
    auto count = statement.get_optional_int64(count_column);
    if (!text) return std::unexpected(state_db_error("query state_5.sqlite", text.error()));
    if (!count) return std::unexpected(state_db_error("query state_5.sqlite", count.error()));
    const std::int64_t value = count->value_or(0);
    // A NULL text becomes an empty string, so callers cannot tell the two apart.
    rows.emplace_back(text->value_or(""), value > 0 ? static_cast<std::uint64_t>(value) : 0);
  }
  return rows;
}

// table_info yields one row per column and none for an unknown table. A missing "threads" table
// therefore gives an empty set, not an error.
Result<std::set<std::string>> state_db_columns(sqlite::Connection& db) {
  const std::string sql = "PRAGMA table_info(\"" + quote_fts_phrase("threads") + "\")";
  auto statement = TRY(prepare_bound(db, sql, {}));
  std::set<std::string> columns;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(state_db_error("query state_5.sqlite", row.error()));
    if (!*row) break;
    auto name = statement.get_optional_text("name");
    if (!name) return std::unexpected(state_db_error("query state_5.sqlite", name.error()));
    if (*name) columns.insert(**name);
  }
  return columns;
}

}  // namespace tarsk::core::codex
