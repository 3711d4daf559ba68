/*
 * Turns each schema operation into SQL text or a yes/no query on one borrowed SQLite connection.
 * Statements that change the schema all funnel through execute, which traces them first, while the
 * existence checks go through query_flag and are not traced. The two conditional column operations
 * chain these paths: they ask has_column first and alter the table only if the answer calls for
 * it.
 */
#include "migration/schema_manager.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/result.hpp"

namespace tarsk::migration {
namespace {

constexpr std::string_view kSchemaTarget = "tarsk_migration::schema";

// Runs a query whose first row holds a number in `column` and reports whether it is nonzero. An
// empty `second` leaves ?2 unbound, which suits one-parameter queries. A missing row is an error,
// not false.
Result<bool> query_flag(base::sqlite::Connection& conn, std::string_view sql,
                        std::string_view column, std::string_view missing_row_message,
                        std::string_view first, std::string_view second = {}) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, first); !bound) return std::unexpected(bound.error());
  if (!second.empty()) {
    if (auto bound = stmt->bind(2, second); !bound) return std::unexpected(bound.error());
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(base::sqlite::Error::generic(std::string(missing_row_message)));
  auto value = stmt->get_int64(column);
  if (!value) return std::unexpected(value.error());
  return *value != 0;
}

}  // namespace

// Traces before running, so a statement that fails is still in the log.
Result<void> SchemaManager::execute(const std::string& sql) {
  base::log::trace(kSchemaTarget, "{}", sql);
  return conn_.execute(sql);
}

Result<void> SchemaManager::create_table(const Table& table) { return execute(table.sql()); }

Result<void> SchemaManager::alter_table(const TableAlter& alter) { return execute(alter.sql()); }

Result<void> SchemaManager::drop_table(std::string_view table, IfExists if_exists) {
  return execute(drop_table_sql(table, if_exists));
}

Result<void> SchemaManager::create_index(const Index& index) { return execute(index.sql()); }

Result<void> SchemaManager::drop_index(std::string_view index, IfExists if_exists) {
  return execute(drop_index_sql(index, if_exists));
}

Result<bool> SchemaManager::has_table(std::string_view table) {
  return query_flag(conn_,
                    "SELECT COUNT(*) > 0 AS has_table FROM sqlite_master "
                    "WHERE type = 'table' AND name <> 'sqlite_sequence' AND name = ?1",
                    "has_table", "Failed to check table exists", table);
}

Result<bool> SchemaManager::has_column(std::string_view table, std::string_view column) {
  return query_flag(conn_,
                    "SELECT COUNT(*) > 0 AS has_column FROM pragma_table_info(?1) WHERE name = ?2",
                    "has_column", "Failed to check column exists", table, column);
}

// For an absent table the check says false, so the ALTER TABLE runs and SQLite's error comes back.
Result<void> SchemaManager::add_column_if_missing(std::string_view table, Column column) {
  if (TRY(has_column(table, column.name()))) return {};
  return alter_table(TableAlter::add_column(std::string(table), std::move(column)));
}

// An absent table counts as having no such column, so this succeeds without running anything.
Result<void> SchemaManager::drop_column_if_present(std::string_view table,
                                                   std::string_view column) {
  if (!TRY(has_column(table, column))) return {};
  return alter_table(TableAlter::drop_column(std::string(table), std::string(column)));
}

Result<void> SchemaManager::execute_raw_sql(std::string_view sql) {
  return execute(std::string(sql));
}

}  // namespace tarsk::migration
