#pragma once

// The derived indexes of a staged database, checked before it is put in
// place: a sound ledger and schema and `PRAGMA quick_check` say nothing of
// the full-text and vector indexes, whose damage shows only when the
// program reads or writes through them (search finding nothing, or every
// new message failing with "vtable constructor failed").
//
// Each full-text (fts5) table is checked with its 'integrity-check', a read
// of the whole index (its vocabulary, through an fts5vocab table), and, for
// one over a content table, against that table: one size record per row of
// the content table, and as many tokens in the index as the size records
// count. One that fails is rebuilt from its content table: its shadow
// tables are made anew (as a fresh table of the same definition has them;
// a 'rebuild' alone cannot open an index whose configuration or structure
// is gone), then 'rebuild' fills it, and the checks must pass again. The
// rebuild is logged ("Rebuilt a damaged full-text index of the restored
// database", with the index and the problem).
//
// Each vector (vec0) table is read whole (every vector the length its
// column declares and finite), searched (a nearest-neighbour search over
// every row finds every row), and its rows must be those of its meta table
// (`{table}_meta`, when there is one). The vectors come from an embedding
// service and cannot be made again from the database: a vector table that
// fails refuses the restore.
//
// A check or a rebuild that meets a lock of another connection's past its
// wait (SQLITE_BUSY, SQLITE_LOCKED) has found nothing about the index: it
// is tried again, a few times, and a lock that outlasts the tries fails
// the restore as what it is (Gateway "Failed to check the indexes of the
// restored database: the database stayed locked: {error}"), never as
// damage.
//
// An index that cannot be rebuilt (a vector table; a full-text table
// without a content table, or whose rebuild fails) refuses the restore with
// Validation "Backup database index {name} is damaged and cannot be
// rebuilt: {problem}". Database failures outside the checks are Gateway
// "Failed to check the indexes of the restored database: {error}".
//
// The database is changed only when an index is rebuilt (its commits not
// flushed one by one: staging flushes the file once it is done with it).
// Each check and each step runs on a connection of its own (read-write, the
// vector module registered); the checks run on a few threads, a full-text
// table's integrity-check beside its other checks (in a transaction rolled
// back, so that it never waits for the readers), the integrity-checks of
// several tables one after the other, and their findings count as the
// checks one after the other would give them: for each table the first
// that fails, the tables taken by name.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core::pending_restore {

// What the checks found of one full-text or vector table: the failure of
// its check (a connection that could not be opened), or what is wrong with
// it (none: sound).
struct DerivedIndexFinding {
  std::string table;
  std::string sql;
  Result<std::optional<std::string>> problem;
};
using DerivedIndexFindings = std::vector<DerivedIndexFinding>;

// The checks alone, without changing the database, the tables by name. The
// failures of listing them.
Result<DerivedIndexFindings> check_derived_indexes(const std::filesystem::path& database);

// Acts on the findings in their order: the first failure or refusal ends
// it; a damaged full-text table is rebuilt and checked again.
Result<void> repair_derived_indexes(const std::filesystem::path& database,
                                    const DerivedIndexFindings& found);

// Both, one after the other.
Result<void> restore_derived_indexes(const std::filesystem::path& database);

// How long the checks' connections wait for a lock (0: as they always do),
// for the tests of a lock that outlasts the wait.
void set_index_check_lock_wait_for_testing(std::chrono::milliseconds wait);

}  // namespace tarsk::core::pending_restore
