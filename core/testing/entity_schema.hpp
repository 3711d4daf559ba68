#pragma once

// What the schema says about a table's columns, for the entity row checks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"

namespace tarsk::core::entity_testing::detail {

// The type affinity that SQLite gives a declared column type.
std::string affinity(std::string declared);

// "float" for a column declared single precision, "double" for the other
// real columns.
std::string precision(std::string declared);

struct SchemaColumn {
  std::string declared;
  bool not_null = false;
  std::int64_t pk = 0;  // position in the primary key, 0 when not part of it
  std::optional<std::string> default_value;
};

// The columns of `table` by name, as the schema declares them; a failed
// query fails the current test.
std::map<std::string, SchemaColumn> table_info(base::sqlite::Connection& conn,
                                               std::string_view table);

}  // namespace tarsk::core::entity_testing::detail
