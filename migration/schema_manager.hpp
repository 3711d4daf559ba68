#pragma once

#include <string_view>

#include "base/sqlite/connection.hpp"
#include "migration/schema.hpp"

namespace tarsk::migration {

using base::sqlite::Result;

// What a migration's up and down steps work through: each operation runs one
// statement at once on the wrapped connection and returns SQLite's error
// unchanged.
class SchemaManager {
 public:
  explicit SchemaManager(base::sqlite::Connection& conn) : conn_(conn) {}

  Result<void> create_table(const Table& table);
  Result<void> alter_table(const TableAlter& alter);
  Result<void> drop_table(std::string_view table, IfExists if_exists);
  Result<void> create_index(const Index& index);
  Result<void> drop_index(std::string_view index, IfExists if_exists);
  // True when a table (not a view, index or trigger) of exactly this name
  // exists, sqlite_sequence aside.
  Result<bool> has_table(std::string_view table);
  // True when the table exists and has a column of exactly this name.
  Result<bool> has_column(std::string_view table, std::string_view column);
  // The ALTER TABLE that adds `column`, run only when the table has no column
  // of that name yet.
  Result<void> add_column_if_missing(std::string_view table, Column column);
  // The ALTER TABLE that drops `column`, run only when the table has it.
  Result<void> drop_column_if_present(std::string_view table, std::string_view column);
  // Runs SQL text as written, without parameters.
  Result<void> execute_raw_sql(std::string_view sql);

  base::sqlite::Connection& connection() { return conn_; }

 private:
  Result<void> execute(const std::string& sql);

  base::sqlite::Connection& conn_;
};

}  // namespace tarsk::migration
