#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct sqlite3;

namespace tarsk::base::sqlite {

// `vec0`: a virtual table of float32 vectors with exact k-nearest-neighbour
// search by Euclidean distance.
//
//   CREATE VIRTUAL TABLE v USING vec0(embedding float[384]);
//   INSERT INTO v (rowid, embedding) VALUES (?, '[0.25,-1,0.0001]');  -- or a float32 blob
//   SELECT rowid, distance FROM v WHERE embedding MATCH ? AND k = ? ORDER BY distance;
//   DELETE FROM v WHERE rowid = ?;
//
// The rows live in four ordinary shadow tables, `<name>_info`, `<name>_chunks`
// (slot size, validity bitmap and rowid array per chunk of 1024 slots),
// `<name>_rowids` (rowid to chunk and slot) and `<name>_vector_chunks00` (one
// blob of 1024 vectors per chunk), in the layout the widely used sqlite-vec
// 0.1 extension writes, so files written by either can be read by the other.
//
// Hidden columns: `distance` (float32 L2 distance to the MATCH vector; ties
// are ordered by rowid) and `k` (how many neighbours; 0 gives no row, a
// negative value is an error). A malformed vector or one of another length
// than the column's is an error. Vectors must be finite.
//
// Searches scan an in-memory copy of a table's vectors shared by every
// connection of the process to the same database file, held chunk by chunk
// as the table holds them (a copy of more than 16 MiB of vectors by up to
// four threads at once, each over its own run of chunks). Until it exists
// (the first search of a process that did not keep the file's copies, see
// keep_vec0_copies, whose searches wait for a build under way), a search
// reads the table itself, through up to four read-only connections of its
// own on the file that read its pages through
// a memory map (each over a range of chunks, used only when each sees the
// table with the searching connection's fingerprint, for a search outside
// an explicit transaction; else through the searching connection), and the
// copy is then built on the vector tables' background thread at low
// priority (vec0_background.hpp), which stops the build when the file's
// last connection of this process closes, or the process exits. A file
// private to its connection (in-memory, temporary) has its copy built by
// the search.
//
// The copy is never used by a connection with uncommitted writes to that
// table (it scans the shadow tables, so it sees its own writes). A commit of
// a writer of this process updates the copy in place: the chunks its writes
// touched are read as the commit makes them and replace theirs (the others
// are shared with the copy before), so the next search, on any connection,
// scans the copy again. The copy is checked before each use against the
// table's highest rowid, rowid sequence, chunk ids and the validity bitmaps
// of its chunks, so rows added or removed by writers outside this process
// are noticed: until it is refreshed, in the background, by reading again
// the chunks whose bitmap or rowids changed, searches read the table. A
// vector rewritten in place by a writer outside this process, under the
// same rowid and slot, is not noticed.
//
// A copy is dropped with its table, and when no search used it for five
// minutes unless its file's copies are kept.

// Registers the module on one connection. Returns an SQLite result code.
int register_vec0(sqlite3* db);

// Makes every connection opened from now on in this process know `vec0`
// (through sqlite3_auto_extension). Safe to call more than once.
bool register_vec0_auto_extension();

// Keeps the copies of every vec0 table of `db`'s main database file, those
// there now and those made later: each is built on the background thread
// now (or, for a table made later, after its first commit) rather than
// after a first search, kept current by every commit of this process, and
// never dropped for being idle, at the cost of holding the tables' vectors
// in memory for as long as the process runs. For the program's own
// database, whose searches must answer at memory speed at any time. Returns
// an SQLite result code (of listing the tables).
int keep_vec0_copies(sqlite3* db);

// Keeps the copies of the vec0 tables of the database file `file` (as
// SQLite names it, sqlite3_db_filename: absolute, links resolved) as
// keep_vec0_copies does, without opening, reading or building anything now:
// each table's copy is built once the table is first named in this process,
// and a search of it waits for that build rather than reading the table
// beside it. For a program's start, before its first answer;
// keep_vec0_copies after it builds the rest.
void keep_vec0_copies_from_now(const std::string& file);

// Drops the shared in-memory copies not used for `idle` or longer, except
// kept ones. A background sweep does this every minute with an idle time of
// five minutes.
void drop_idle_vec0_copies(std::chrono::steady_clock::duration idle);

// How many shared copies are held now.
std::size_t vec0_shared_copy_count_for_testing();

// Counted since the process started: searches that read a table instead of
// a copy, chunks read into copies (by builds, refreshes and commits),
// searches of a copy shared out among several threads, and builds or
// refreshes whose reads were.
struct Vec0Counts {
  std::uint64_t table_scans = 0;
  std::uint64_t chunks_read = 0;
  std::uint64_t split_scans = 0;
  std::uint64_t split_builds = 0;
};
Vec0Counts vec0_counts_for_testing();

// Drops every copy and forgets which files are kept.
void forget_vec0_copies_for_testing();

}  // namespace tarsk::base::sqlite
