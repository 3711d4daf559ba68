// The check that a restored database has this build's schema
// (`require_current_schema`), over a database the input makes: with a first
// byte that is even, the rest is SQL run on a copy of a fresh database of
// this build (the schema a hostile backup can hand over: tables, columns,
// indexes, triggers and views dropped, added, renamed or changed); with an
// odd first byte, the rest is the database file itself.
//
// Whatever the database: the check gives a value or an error; a refusal of
// the schema is a Validation error that begins with the refusal's text;
// nothing of the check is left in its scratch folder; and a database that
// passes, once migrated as the program's start migrates it, holds every
// table of a fresh database, and no trigger or view a fresh database does
// not have (looked up on its own, by name and text).
//
// One execution is kept cheap: the fresh database is made once and kept
// as bytes (in AFL++'s build before its fork server starts, with the
// check's own fresh database, so that no process it starts makes either
// again), the harness's own connections do not wait for the disk and keep
// their journal in memory, the staged file is written over in place, and
// a database that passes is migrated in place. The connection that ran the
// SQL, when it reads what a new one would, is the one that reads the
// tables, triggers and views after: before it closes when the program's
// start would find nothing to migrate, else kept open across the check to
// migrate it, so that its reading of the schema is not made again. The
// ledger and the schema are compared row by row with this build's names,
// sorted once, without sets made per input (this file is built without
// optimisation, as test code is).

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/read_file.hpp"
#include "base/sqlite/connection.hpp"
#include "base/sqlite/identifier.hpp"
#include "base/sqlite/vec0.hpp"
#include "core/pending_restore/schema_check.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_database.hpp"
#include "migration/migrator.hpp"

namespace tarsk::fuzz::restore_schema_target {
namespace {

namespace fs = std::filesystem;
using namespace tarsk;

constexpr std::string_view kRefusal =
    "Validation error: Backup database schema does not match this version of Tarsk: ";

struct Fixture {
  std::string fresh;  // the bytes of a fresh database of this build
  std::set<std::pair<std::string, std::string>> fresh_code;  // (name, sql) of triggers, views
  std::vector<std::string> fresh_tables;                     // sorted
  std::vector<std::string> migrations;                       // this build's, sorted
};

// The main database's own, whatever the connection made in its others.
constexpr std::string_view kCode =
    "SELECT name AS a, sql AS b FROM main.sqlite_master WHERE type IN ('trigger', 'view')";
constexpr std::string_view kTables =
    "SELECT name AS a, '' AS b FROM main.sqlite_master WHERE type = 'table'";

// Each row the query gives, its two first columns.
template <typename Row>
void for_each_row(base::sqlite::Connection& conn, std::string_view sql, Row&& row) {
  auto stmt = conn.prepare(sql);
  FUZZ_CHECK(stmt.has_value());
  while (stmt->step().value_or(false))
    row(stmt->get_optional_text("a").value_or(std::nullopt).value_or(""),
        stmt->get_optional_text("b").value_or(std::nullopt).value_or(""));
}

// What the oracle finds in a database: whether it holds every table of a
// fresh one, and no trigger or view a fresh one does not have (by name and
// text). Read row by row, without a copy of the schema.
struct Objects {
  bool every_fresh_table = false;
  bool only_fresh_code = true;
};

Objects objects(base::sqlite::Connection& conn, const Fixture& f) {
  Objects found;
  std::vector<bool> seen(f.fresh_tables.size());  // a name given twice counts once
  for_each_row(conn, kTables, [&](const std::string& name, const std::string&) {
    const auto at = std::lower_bound(f.fresh_tables.begin(), f.fresh_tables.end(), name);
    if (at != f.fresh_tables.end() && *at == name) seen[at - f.fresh_tables.begin()] = true;
  });
  found.every_fresh_table = std::find(seen.begin(), seen.end(), false) == seen.end();
  for_each_row(conn, kCode, [&](std::string name, std::string sql) {
    if (!f.fresh_code.contains({std::move(name), std::move(sql)})) found.only_fresh_code = false;
  });
  return found;
}

// Whether the connection holds a temporary object.
bool has_temporary(base::sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT 1 FROM temp.sqlite_master LIMIT 1");
  FUZZ_CHECK(stmt.has_value());
  return stmt->step().value_or(false);
}

// A connection of the harness's own, which need not wait for the disk nor
// keep its rollback journal in a file.
base::sqlite::Connection open_quick(const fs::path& db) {
  auto conn = base::sqlite::Connection::open(db);
  FUZZ_CHECK(conn.has_value());
  FUZZ_CHECK(conn->execute("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY").has_value());
  return std::move(*conn);
}

// Whether the program's start would migrate nothing: the ledger is a table
// of the main database, read as the migrator reads it, that names exactly
// this build's migrations (none missing, none unknown).
bool nothing_to_migrate(base::sqlite::Connection& conn, const Fixture& f) {
  const std::string ledger(migration::kLedgerTable);
  auto exists = conn.prepare(
      "SELECT count(*) AS n FROM main.sqlite_master WHERE type = 'table' AND name = ?1");
  if (!exists || !exists->bind(1, ledger) || !exists->step().value_or(false) ||
      exists->get_int64("n").value_or(0) == 0)
    return false;
  auto stmt = conn.prepare("SELECT \"version\", \"applied_at\" FROM main." +
                           base::sqlite::quote_identifier(ledger) + " ORDER BY rowid");
  if (!stmt) return false;
  std::vector<std::string> applied;
  while (true) {
    const auto row = stmt->step();
    if (!row) return false;
    if (!*row) break;
    auto name = stmt->get_text("version");
    if (!name) return false;
    applied.push_back(std::move(*name));
  }
  std::sort(applied.begin(), applied.end());
  applied.erase(std::unique(applied.begin(), applied.end()), applied.end());
  return applied == f.migrations;
}

// Notes whether the SQL changed what its connection reads: a pragma (the
// journal, the schema's writability and the like) or an attached database.
// Allows everything.
int note_connection_change(void* changed, int action, const char*, const char*, const char*,
                           const char*) {
  if (action == SQLITE_PRAGMA || action == SQLITE_ATTACH || action == SQLITE_DETACH)
    *static_cast<bool*>(changed) = true;
  return SQLITE_OK;
}

const Fixture& fixture() {
  static const Fixture made = [] {
    base::log::set_threshold(base::log::Level::Error);
    base::sqlite::register_vec0_auto_extension();
    Fixture f;
    for (const auto* m : migration::migration_list()) f.migrations.emplace_back(m->name());
    std::sort(f.migrations.begin(), f.migrations.end());
    f.migrations.erase(std::unique(f.migrations.begin(), f.migrations.end()), f.migrations.end());
    const fs::path file = fuzz::scratch_folder("restore-schema") / "fresh.db";
    {
      auto conn = open_quick(file);
      FUZZ_CHECK(conn.execute("PRAGMA journal_mode=DELETE").has_value());
      FUZZ_CHECK(migration::run_pending_migrations(conn).has_value());
      for_each_row(conn, kCode, [&](std::string name, std::string sql) {
        f.fresh_code.emplace(std::move(name), std::move(sql));
      });
      for_each_row(conn, kTables, [&](std::string name, const std::string&) {
        f.fresh_tables.push_back(std::move(name));
      });
      std::sort(f.fresh_tables.begin(), f.fresh_tables.end());
    }
    auto bytes = base::read_file(file);
    FUZZ_CHECK(bytes.has_value());
    f.fresh = std::move(*bytes);
    fuzz::remove_database_files(file);
    return f;
  }();
  return made;
}

// The file holds `bytes`: written over from its start, then cut to their
// length. A file emptied and written again would be flushed as it closes
// (ext4 does so for a file truncated to nothing).
void write_database(const fs::path& db, std::string_view bytes) {
  {
    std::fstream out(db, std::ios::binary | std::ios::in | std::ios::out);
    if (!out.is_open()) out.open(db, std::ios::binary | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    FUZZ_CHECK(!out.fail());
  }
  std::error_code ec;
  fs::resize_file(db, bytes.size(), ec);
  FUZZ_CHECK(!ec);
}

}  // namespace

#ifndef TARSK_FUZZ_REPLAY
// AFL++'s driver calls this before its fork server starts: what it
// prepares, every process the server starts has.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const Fixture& f = fixture();
  const fs::path dir = fuzz::scratch_folder("restore-schema");
  write_database(dir / "staged.db", f.fresh);
  (void)core::pending_restore::require_current_schema(dir / "staged.db", dir / "scratch");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
#endif

extern "C" int TARSK_FUZZ_ENTRY(restore_schema)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const fs::path dir = fuzz::process_folder() / "restore-schema";
  const fs::path db = dir / "staged.db";
  const fs::path scratch = dir / "scratch";
  // The staged file is rewritten in place, and the scratch folder kept (the
  // last input left it empty, as checked below): no file or folder is made
  // or removed per input but the side files a connection left.
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(db.string() + suffix, ec);
  if (!fs::is_directory(scratch, ec) || !fs::is_empty(scratch, ec)) {
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch);
  }
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  // What the SQL left, read by the connection that ran it when that
  // connection reads what a new one would (it ended every transaction and
  // changed nothing of its own) and the start would migrate nothing; else
  // that connection, with no temporary object to run in its migration.
  std::optional<Objects> unmigrated;
  std::optional<base::sqlite::Connection> runner;
  if (data[0] % 2 == 0) {
    write_database(db, f.fresh);
    auto conn = open_quick(db);
    bool changed = false;
    sqlite3_set_authorizer(conn.handle(), note_connection_change, &changed);
    (void)conn.execute(rest);
    sqlite3_set_authorizer(conn.handle(), nullptr, nullptr);
    if (!changed && sqlite3_get_autocommit(conn.handle()) != 0) {
      if (nothing_to_migrate(conn, f))
        unmigrated = objects(conn, f);
      else if (!has_temporary(conn))
        runner = std::move(conn);
    }
  } else {
    write_database(db, rest);
  }

  const auto checked = core::pending_restore::require_current_schema(db, scratch);
  FUZZ_CHECK(fs::is_empty(scratch));
  if (!checked) {
    FUZZ_CHECK(fuzz::is_restore_check_failure(checked.error().display(), kRefusal));
    return 0;
  }
  // A database that passes, migrated as the program's start migrates it (in
  // place: the staged file is the harness's own), has what a fresh one has
  // and runs no code of its own. Its migration fails only where its ledger
  // names a migration this build lacks (a newer build's database, which
  // staging refuses before this check).
  const auto migrated = [&]() -> std::optional<Objects> {
    if (unmigrated) return std::move(*unmigrated);
    auto conn = runner ? std::move(*runner) : open_quick(db);
    FUZZ_CHECK(conn.execute("PRAGMA foreign_keys=ON").has_value());
    if (!migration::run_pending_migrations(conn)) {
      const auto applied = migration::applied_migration_names(conn);
      FUZZ_CHECK(applied.has_value());
      FUZZ_CHECK(std::any_of(applied->begin(), applied->end(), [](const std::string& name) {
        return migration::find_migration(name) == nullptr;
      }));
      return std::nullopt;
    }
    return objects(conn, f);
  }();
  if (!migrated) return 0;
  FUZZ_CHECK(migrated->every_fresh_table);
  FUZZ_CHECK(migrated->only_fresh_code);
  return 0;
}

}  // namespace tarsk::fuzz::restore_schema_target
