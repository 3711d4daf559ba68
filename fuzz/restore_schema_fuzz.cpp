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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/sqlite/connection.hpp"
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
  fs::path dir;
  fs::path fresh;
  std::set<std::pair<std::string, std::string>> fresh_code;  // (name, sql) of triggers, views
  std::set<std::string> fresh_tables;
};

// What the query gives: its two first columns, each row once.
std::set<std::pair<std::string, std::string>> pairs(base::sqlite::Connection& conn,
                                                    std::string_view sql) {
  std::set<std::pair<std::string, std::string>> out;
  auto stmt = conn.prepare(sql);
  FUZZ_CHECK(stmt.has_value());
  while (stmt->step().value_or(false)) {
    out.emplace(stmt->get_optional_text("a").value_or(std::nullopt).value_or(""),
                stmt->get_optional_text("b").value_or(std::nullopt).value_or(""));
  }
  return out;
}

constexpr std::string_view kCode =
    "SELECT name AS a, sql AS b FROM sqlite_master WHERE type IN ('trigger', 'view')";
constexpr std::string_view kTables =
    "SELECT name AS a, '' AS b FROM sqlite_master WHERE type = 'table'";

const Fixture& fixture() {
  static const Fixture made = [] {
    Fixture f;
    const fuzz::FreshDatabase fresh = fuzz::make_fresh_database("restore-schema");
    f.dir = fresh.dir;
    f.fresh = fresh.fresh;
    auto conn = base::sqlite::Connection::open(f.fresh);
    FUZZ_CHECK(conn.has_value());
    f.fresh_code = pairs(*conn, kCode);
    for (const auto& [name, unused] : pairs(*conn, kTables)) f.fresh_tables.insert(name);
    return f;
  }();
  return made;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(restore_schema)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const auto [db, scratch] = fuzz::clear_staged_database({f.dir, f.fresh});
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    fs::copy_file(f.fresh, db);
    auto conn = base::sqlite::Connection::open(db);
    FUZZ_CHECK(conn.has_value());
    (void)conn->execute(rest);
  } else {
    FILE* out = std::fopen(db.c_str(), "wb");
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(std::fwrite(rest.data(), 1, rest.size(), out) == rest.size());
    std::fclose(out);
  }

  const auto checked = core::pending_restore::require_current_schema(db, scratch);
  FUZZ_CHECK(fs::is_empty(scratch));
  if (!checked) {
    FUZZ_CHECK(fuzz::is_restore_check_failure(checked.error().display(), kRefusal));
    return 0;
  }
  // A database that passes, migrated as the program's start migrates it, has
  // what a fresh one has and runs no code of its own.
  const fs::path migrated = f.dir / "migrated.db";
  fuzz::remove_database_files(migrated);
  fs::copy_file(db, migrated);
  auto conn = base::sqlite::Connection::open(migrated);
  FUZZ_CHECK(conn.has_value());
  FUZZ_CHECK(conn->execute("PRAGMA foreign_keys=ON").has_value());
  FUZZ_CHECK(migration::run_pending_migrations(*conn).has_value());
  std::set<std::string> tables;
  for (const auto& [name, unused] : pairs(*conn, kTables)) tables.insert(name);
  for (const auto& name : f.fresh_tables) FUZZ_CHECK(tables.contains(name));
  for (const auto& code : pairs(*conn, kCode)) FUZZ_CHECK(f.fresh_code.contains(code));
  return 0;
}

}  // namespace tarsk::fuzz::restore_schema_target
