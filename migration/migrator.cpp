#include "migration/migrator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "migration/fresh_schema.hpp"

namespace tarsk::migration {
namespace {

constexpr std::string_view kTarget = "tarsk_migration::migrator";

Result<void> ensure_ledger(base::sqlite::Connection& conn) {
  SchemaManager schema(conn);
  return schema.create_table(Table(std::string(kLedgerTable))
                                 .if_not_exists()
                                 .col(Column("version").string().not_null().primary_key())
                                 .col(Column("applied_at").big_integer().not_null()));
}

// One migration inside the run's transaction: its statements and its
// ledger row under a savepoint of their own, undone together when it fails.
Result<void> apply_one(base::sqlite::Connection& conn, const Migration& migration) {
  TRY(conn.execute("SAVEPOINT tarsk_migration"));
  auto applied = [&]() -> Result<void> {
    base::log::info(kTarget, "Applying migration '{}'", migration.name());
    SchemaManager schema(conn);
    TRY(migration.up(schema));
    base::log::info(kTarget, "Migration '{}' has been applied", migration.name());
    return conn.run("INSERT INTO " + quote_identifier(kLedgerTable) +
                        " (\"version\", \"applied_at\") VALUES (?1, ?2)",
                    migration.name(), base::time::now_unix_seconds());
  }();
  if (!applied) {
    (void)conn.execute("ROLLBACK TO tarsk_migration; RELEASE tarsk_migration");
    return applied;
  }
  return conn.execute("RELEASE tarsk_migration");
}

// How many migrations at the head of `migrations` the fresh schema script
// stands for: those of the program's own list up to the one it names, when
// `migrations` begins with all of them; else 0.
std::size_t fresh_schema_coverage(std::span<const Migration* const> migrations) {
  const auto all = migration_list();
  const std::string_view through = fresh_schema().through;
  std::size_t count = 0;
  while (count < all.size() && all[count]->name() != through) ++count;
  if (count == all.size()) return 0;
  ++count;
  if (migrations.size() < count) return 0;
  for (std::size_t i = 0; i < count; ++i)
    if (migrations[i] != all[i]) return 0;
  return count;
}

// True when the database holds nothing but (perhaps) the ledger.
Result<bool> is_empty_database(base::sqlite::Connection& conn) {
  auto stmt = TRY(conn.prepare("SELECT count(*) AS n FROM sqlite_schema WHERE tbl_name <> ?1"));
  TRY(stmt.bind_all(kLedgerTable));
  TRY(stmt.step());
  return TRY(stmt.get_int64("n")) == 0;
}

// What applying `migrations` one by one logs, for those a new database is
// made with at once.
void log_recorded(std::span<const Migration* const> migrations) {
  for (const Migration* m : migrations) {
    base::log::info(kTarget, "Applying migration '{}'", m->name());
    base::log::info(kTarget, "Migration '{}' has been applied", m->name());
  }
}

// The rows of the fresh schema added to a database that has its objects,
// and `pending` recorded as applied.
Result<void> fill_fresh_database(base::sqlite::Connection& conn,
                                 std::span<const Migration* const> pending) {
  TRY(conn.execute(fresh_schema().rows));
  auto record = TRY(conn.prepare("INSERT INTO " + quote_identifier(kLedgerTable) +
                                 " (\"version\", \"applied_at\") VALUES (?1, ?2)"));
  const auto now = base::time::now_unix_seconds();
  log_recorded(pending);
  for (const Migration* m : pending) {
    record.reset();
    TRY(record.bind_all(m->name(), now));
    TRY(record.run());
  }
  return {};
}

// The first `count` migrations of `pending` made at once from the fresh
// schema script, and recorded as applied, on a new database.
Result<void> apply_fresh_schema(base::sqlite::Connection& conn,
                                std::span<const Migration* const> pending) {
  base::log::debug(kTarget, "Making the new database from the fresh schema of {} migrations",
                   pending.size());
  TRY(conn.execute(fresh_schema().sql));
  return fill_fresh_database(conn, pending);
}

// Every pending migration in one write transaction, so that a new database
// costs one commit (and its flushes) instead of one per migration, the
// ledger made in it when missing. A migration that fails is undone alone:
// the ones before it still commit, as they would have one by one, and the
// error is returned. On a new database the migrations the fresh schema
// script stands for are made from it.
Result<void> apply_all(base::sqlite::Connection& conn, bool has_ledger,
                       std::span<const Migration* const> migrations,
                       const std::vector<const Migration*>& pending, bool use_fresh_schema) {
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  if (!has_ledger) TRY(ensure_ledger(conn));
  std::span<const Migration* const> rest(pending);
  if (use_fresh_schema && pending.size() == migrations.size()) {
    if (const std::size_t covered = fresh_schema_coverage(migrations);
        covered > 0 && TRY(is_empty_database(conn))) {
      TRY(apply_fresh_schema(conn, rest.first(covered)));
      rest = rest.subspan(covered);
    }
  }
  for (const Migration* m : rest) {
    if (auto applied = apply_one(conn, *m); !applied) {
      // A failed statement may have ended the whole transaction already;
      // what is left of it (the migrations before) is kept.
      if (conn.in_transaction()) TRY(tx.commit());
      return applied;
    }
  }
  return tx.commit();
}

Result<bool> ledger_exists(base::sqlite::Connection& conn) {
  auto stmt = TRY(
      conn.prepare("SELECT count(*) AS n FROM sqlite_schema WHERE type = 'table' AND name = ?1"));
  TRY(stmt.bind_all(kLedgerTable));
  TRY(stmt.step());
  return TRY(stmt.get_int64("n")) > 0;
}

Result<std::vector<std::string>> read_ledger(base::sqlite::Connection& conn) {
  auto stmt = TRY(conn.prepare("SELECT \"version\", \"applied_at\" FROM " +
                               quote_identifier(kLedgerTable) + " ORDER BY rowid"));
  std::vector<std::string> names;
  while (TRY(stmt.step())) names.push_back(TRY(stmt.get_text("version")));
  return names;
}

Result<void> run_pending(base::sqlite::Connection& conn,
                         std::span<const Migration* const> migrations, bool use_fresh_schema) {
  // A missing ledger is made in the transaction that applies the
  // migrations: a new database then costs one commit.
  const bool has_ledger = TRY(ledger_exists(conn));
  base::log::info(kTarget, "Applying all pending migrations");
  std::vector<std::string> applied_list;
  if (has_ledger) applied_list = TRY(read_ledger(conn));
  std::set<std::string, std::less<>> applied(applied_list.begin(), applied_list.end());
  std::set<std::string, std::less<>> known;
  for (const Migration* m : migrations) known.emplace(m->name());

  std::string missing;
  for (const auto& name : applied_list) {
    if (known.contains(name)) continue;
    if (!missing.empty()) missing += '\n';
    missing += "Migration file of version '" + name +
               "' is missing, this migration has been applied but its file is missing";
  }
  if (!missing.empty()) return std::unexpected(base::sqlite::Error::generic(std::move(missing)));

  std::vector<const Migration*> pending;
  for (const Migration* m : migrations) {
    if (!applied.contains(m->name())) pending.push_back(m);
  }
  if (pending.empty()) {
    if (!has_ledger) TRY(ensure_ledger(conn));
    base::log::info(kTarget, "No pending migrations");
    return {};
  }
  return apply_all(conn, has_ledger, migrations, pending, use_fresh_schema);
}

}  // namespace

Result<bool> make_new_database_from_image(const std::filesystem::path& file) {
  const auto all = migration_list();
  const FreshImage image = fresh_image();
  if (image.through != fresh_schema().through || fresh_schema_coverage(all) != all.size() ||
      image.applied_at.size() != all.size())
    return false;
  const std::string bytes = fresh_image_file(image, base::time::now_unix_seconds());
  if (bytes.empty())
    return std::unexpected(base::sqlite::Error::generic("the new database's image is damaged"));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return std::unexpected(base::sqlite::Error::generic("could not make " + file.string() + ": " +
                                                        std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(base::sqlite::Error::generic("could not write " + file.string() +
                                                          ": " + std::strerror(error)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0)
    return std::unexpected(base::sqlite::Error::generic("could not write " + file.string() + ": " +
                                                        std::strerror(errno)));
  // The file holds every migration's objects, rows and ledger row, as the
  // list run on an empty database records them.
  base::log::info(kTarget, "Applying all pending migrations");
  base::log::debug(kTarget,
                   "Making the new database from the fresh schema of {} migrations, from its image",
                   all.size());
  log_recorded(all);
  return true;
}

const Migration* find_migration(std::string_view name) {
  for (const Migration* m : migration_list()) {
    if (m->name() == name) return m;
  }
  return nullptr;
}

Result<std::vector<std::string>> applied_migration_names(base::sqlite::Connection& conn) {
  TRY(ensure_ledger(conn));
  return read_ledger(conn);
}

Result<void> run_pending_migrations(base::sqlite::Connection& conn,
                                    std::span<const Migration* const> migrations) {
  return run_pending(conn, migrations, true);
}

Result<void> run_pending_migrations(base::sqlite::Connection& conn) {
  return run_pending_migrations(conn, migration_list());
}

Result<void> run_migrations_one_by_one_for_testing(base::sqlite::Connection& conn) {
  return run_pending(conn, migration_list(), false);
}

Result<void> run_first_migrations_for_testing(base::sqlite::Connection& conn, std::size_t count) {
  auto all = migration_list();
  return run_pending_migrations(conn, all.first(std::min(count, all.size())));
}

}  // namespace tarsk::migration
