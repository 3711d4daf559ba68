#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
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

// The whole new database file, as the ledger table, `sql` and `rows` of the
// fresh schema and a ledger row for every migration of the list make it,
// switched to the write-ahead log: a new database is written from it
// without SQLite opening it (reading every object's statement and adding
// the rows cost about 3 ms of CPU), the times a new database records put in
// its bytes at the places listed. It is kept as runs of zeros between the
// bytes that are not (most of its 150 pages hold a few dozen bytes), which
// are laid out again with no more work than copying them. `through` is the
// fresh schema's it was made from; `bytes` the size of the file. Made and
// checked by the same test.
struct FreshImageRun {
  std::uint32_t zeros;  // zero bytes, then
  std::uint32_t bytes;  // this many bytes from the literals, in order
};

struct FreshImage {
  std::string_view through;
  std::size_t bytes;
  std::span<const FreshImageRun> runs;
  std::span<const unsigned char> literals;
  // Where a ledger row's `applied_at` is: 8 bytes, big-endian (an integer
  // of SQLite's 8-byte kind).
  std::span<const std::uint32_t> applied_at;
  // Where a row's `datetime('now')` is: its 19 characters.
  std::span<const std::uint32_t> now_text;
};

FreshImage fresh_image();

// The file's bytes for a database made at `now` (seconds since the epoch):
// every ledger row applied then, every `datetime('now')` of the rows that
// second in UTC. Empty when the image's runs do not add up to its size.
std::string fresh_image_file(const FreshImage& image, std::int64_t now);

}  // namespace tarsk::migration
