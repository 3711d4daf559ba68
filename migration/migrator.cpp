#include "migration/migrator.hpp"

#include <set>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"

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

Result<void> apply_one(base::sqlite::Connection& conn, const Migration& migration) {
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  base::log::info(kTarget, "Applying migration '{}'", migration.name());
  SchemaManager schema(conn);
  TRY(migration.up(schema));
  base::log::info(kTarget, "Migration '{}' has been applied", migration.name());
  TRY(conn.run("INSERT INTO " + quote_identifier(kLedgerTable) +
                   " (\"version\", \"applied_at\") VALUES (?1, ?2)",
               migration.name(), base::time::now_unix_seconds()));
  return tx.commit();
}

}  // namespace

const Migration* find_migration(std::string_view name) {
  for (const Migration* m : migration_list()) {
    if (m->name() == name) return m;
  }
  return nullptr;
}

Result<std::vector<std::string>> applied_migration_names(base::sqlite::Connection& conn) {
  TRY(ensure_ledger(conn));
  auto stmt = TRY(conn.prepare("SELECT \"version\", \"applied_at\" FROM " +
                               quote_identifier(kLedgerTable) + " ORDER BY rowid"));
  std::vector<std::string> names;
  while (TRY(stmt.step())) names.push_back(TRY(stmt.get_text("version")));
  return names;
}

Result<void> run_pending_migrations(base::sqlite::Connection& conn,
                                    std::span<const Migration* const> migrations) {
  TRY(ensure_ledger(conn));
  base::log::info(kTarget, "Applying all pending migrations");
  auto applied_list = TRY(applied_migration_names(conn));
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
    base::log::info(kTarget, "No pending migrations");
    return {};
  }
  for (const Migration* m : pending) TRY(apply_one(conn, *m));
  return {};
}

Result<void> run_pending_migrations(base::sqlite::Connection& conn) {
  return run_pending_migrations(conn, migration_list());
}

Result<void> run_first_migrations_for_testing(base::sqlite::Connection& conn, std::size_t count) {
  auto all = migration_list();
  return run_pending_migrations(conn, all.first(std::min(count, all.size())));
}

}  // namespace tarsk::migration
