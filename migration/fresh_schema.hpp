#pragma once

#include <string_view>

namespace tarsk::migration {

// What the migrations of the list leave in a new database, written out as
// SQL once so that a new database is made with one script instead of every
// migration's steps (each ALTER makes SQLite read the whole schema again:
// about 70 ms of CPU for the list). `through` names the last migration the
// script stands for; `sql` makes the tables, indexes, triggers and virtual
// tables in the order the migrations created them, then the rows they leave
// (`datetime('now')` where a migration stored the time). The ledger is not
// in it. Made and checked by migration/schema_golden_test.cpp from a
// database the migrations made one by one.
struct FreshSchema {
  std::string_view through;
  std::string_view sql;
};

FreshSchema fresh_schema();

}  // namespace tarsk::migration
