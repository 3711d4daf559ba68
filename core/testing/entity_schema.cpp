/*
 * Reads a table's columns from SQLite and reduces their declared types to the few names that the
 * row checks compare with the types of record fields.
 */
#include "core/testing/entity_schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace tarsk::core::entity_testing::detail {

// The type affinity that SQLite gives a declared column type.
std::string affinity(std::string declared) {
  std::transform(declared.begin(), declared.end(), declared.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  auto has = [&](const char* part) { return declared.find(part) != std::string::npos; };
  // The order is SQLite's own and decides mixed names: `FLOATING POINT` contains `INT`, so it is
  // INTEGER although `FLOA` matches as well.
  if (has("INT")) return "INTEGER";
  if (has("CHAR") || has("CLOB") || has("TEXT")) return "TEXT";
  if (declared.empty() || has("BLOB")) return "BLOB";
  if (has("REAL") || has("FLOA") || has("DOUB")) return "REAL";
  // `BOOLEAN` and `DATETIME` end here, and no field type maps to NUMERIC, so such a column fails
  // the affinity check.
  return "NUMERIC";
}

// "float" for a column declared single precision, "double" for the other
// real columns.
std::string precision(std::string declared) {
  std::transform(declared.begin(), declared.end(), declared.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return declared.find("float") != std::string::npos ? "float" : "double";
}

// An unknown table gives no rows and so an empty map, not an error; callers must check for that.
// `pk` is the column's place in the key counted from 1, or 0 outside it.
std::map<std::string, SchemaColumn> table_info(base::sqlite::Connection& conn,
                                               std::string_view table) {
  std::map<std::string, SchemaColumn> columns;
  auto stmt =
      conn.prepare(R"(SELECT name, type, "notnull", pk, dflt_value FROM pragma_table_info(?1))");
  // `ASSERT_TRUE` needs a function returning void, so the failure is recorded here and the next
  // line leaves with an empty map.
  EXPECT_TRUE(stmt) << stmt.error().message;
  if (!stmt || !stmt->bind(1, table)) return columns;
  while (stmt->step().value_or(false)) {
    columns[stmt->get_text("name").value()] = {
        stmt->get_text("type").value(), stmt->get_int64("notnull").value() != 0,
        stmt->get_int64("pk").value(), stmt->get_optional_text("dflt_value").value()};
  }
  return columns;
}

}  // namespace tarsk::core::entity_testing::detail
