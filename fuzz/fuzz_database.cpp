/*
 * Builds one migrated database per target, then clears the staged file and scratch folder beside
 * it for each input. Every path hangs off the folder made first, so make_fresh_database must come
 * before clear_staged_database.
 */
#include "fuzz/fuzz_database.hpp"

#include <string>

#include "base/log.hpp"
#include "base/sqlite/connection.hpp"
#include "base/sqlite/vec0.hpp"
#include "fuzz/fuzz_check.hpp"
#include "migration/migrator.hpp"

namespace tarsk::fuzz {

FreshDatabase make_fresh_database(std::string_view target) {
  base::log::set_threshold(base::log::Level::Error);
  // Must come before the open below: SQLite runs auto extensions only for connections opened after
  // they are registered.
  base::sqlite::register_vec0_auto_extension();
  const std::filesystem::path dir = scratch_folder(target);
  FreshDatabase made{dir, dir / "fresh.db"};
  auto conn = base::sqlite::Connection::open(made.fresh);
  if (!conn || !conn->execute("PRAGMA journal_mode=DELETE") ||
      !migration::run_pending_migrations(*conn))
    check_failed("a fresh database", __FILE__, __LINE__);
  return made;
}

StagedDatabase clear_staged_database(const FreshDatabase& fresh) {
  StagedDatabase staged{fresh.dir / "staged.db", fresh.dir / "scratch"};
  remove_database_files(staged.db);
  std::error_code ignored;
  std::filesystem::remove_all(staged.scratch, ignored);
  std::filesystem::create_directories(staged.scratch, ignored);
  return staged;
}

bool is_restore_check_failure(std::string_view text, std::string_view refusal) {
  return !text.starts_with("Validation error: ") || text.starts_with(refusal) ||
         text.starts_with("Validation error: Pending restore");
}

void remove_database_files(const std::filesystem::path& db) {
  std::error_code ignored;
  // The side files go too, since SQLite could replay a leftover journal or WAL into the next
  // database of the same name.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    std::filesystem::remove(db.string() + suffix, ignored);
}

}  // namespace tarsk::fuzz
