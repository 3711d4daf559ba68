#pragma once

// Whether a staged database has the schema this build runs on, so that a
// restore never puts in place a database the program then fails on (a table
// or column missing, renamed or retyped) or one that runs code of its own
// (a trigger or view the program does not create).
//
// The staged database, migrated to this build's version when its ledger
// lacks migrations (on a copy: the staged file itself is never opened for
// writing), is compared with a fresh database of this build (every migration
// applied to an empty one, made once per process). A staged file of at most
// 64 MiB with no journal or write-ahead log beside it, nor marked for one, is
// read into memory and read and migrated there on one connection, which
// refuses writes until the ledger is read; any other is read where it is
// and migrated on a copy in `scratch`. The comparison:
//   - tables by name; for each ordinary table its columns by name (declared
//     type, NOT NULL, default, primary-key position, hidden); a virtual table
//     by its definition;
//   - indexes by name, table, definition and key columns;
//   - triggers and views by name, table and definition.
// Names beginning "sqlite_" that are tables (SQLite's own bookkeeping) are
// left out; the vector tables a knowledge base or memory gets on demand
// ("vec_…" with their shadow tables, meta table and index) are taken when they
// are exactly what this build makes for that name and dimension.
//
// The first difference refuses the restore, in this order (tables, indexes,
// triggers, views; this build's objects by name, then the staged database's
// others): Validation "Backup database schema does not match this version of
// Tarsk: {difference}", the difference one of "table {t} is missing",
// "table {t} is not this version's" (a virtual table defined otherwise),
// "table {t} has no column {c}", "column {t}.{c} is not this version's",
// "table {t} has a column {c} that this version does not have", "table {t}
// is not one of this version's", and the same four forms for indexes,
// triggers and views ("index {i} is missing", "index {i} is not this
// version's", "index {i} is not one of this version's", …). A migration that
// fails on the copy is "its migration to this version failed: {error}"; a
// schema that cannot be read, "its schema cannot be read: {error}"; more
// than kMaxSchemaObjects objects, "it holds more than {n} schema objects".
// Names are shown as UTF-8 text of at most 120 bytes, control characters as
// "?".
//
// The migrated copy runs with SQLite's defensive mode and foreign keys on,
// its journal in memory and no write waiting for the disk; a copy in
// `scratch` is deleted (with its side files) whatever the outcome. A table
// or index whose text is this build's has this build's columns or keys
// (an index's also needs its table's text and, for keys taken so, a schema
// format of 4 read from the file's header), which are then not read again;
// the vector tables made for the last collections named (up to 16) are kept
// for the next check that names the same.

#include <cstddef>
#include <filesystem>

#include "core/error.hpp"

namespace tarsk::core::pending_restore {

inline constexpr std::size_t kMaxSchemaObjects = 100'000;

Result<void> require_current_schema(const std::filesystem::path& database,
                                    const std::filesystem::path& scratch);

}  // namespace tarsk::core::pending_restore
