#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tarsk::migration {

// What the migrations of the list leave in a new database, written out as
// SQL once so that a new database is made with one script instead of every
// migration's steps (each ALTER makes SQLite read the whole schema again:
// about 70 ms of CPU for the list). `through` names the last migration the
// script stands for; `sql` makes the tables, indexes, triggers and virtual
// tables in the order the migrations created them, `rows` then the rows they
// leave (`datetime('now')` where a migration stored the time). The ledger is
// not in it. Made and checked by migration/schema_golden_test.cpp from a
// database the migrations made one by one.
struct FreshSchema {
  std::string_view through;
  std::string_view sql;
  std::string_view rows;
};

FreshSchema fresh_schema();

// The database file that the ledger table and then `sql` of the fresh schema
// make, with no rows (so nothing in it depends on when it was made), as
// zlib's `compress` leaves it: a new database is written from it, its rows
// then added, without SQLite reading and writing every object's statement
// (about 10 ms of CPU). `through` is the fresh schema's it was made from;
// `bytes` the size of the file. Made and checked by the same test.
struct FreshImage {
  std::string_view through;
  std::size_t bytes;
  std::span<const unsigned char> deflated;
};

FreshImage fresh_image();

}  // namespace tarsk::migration
