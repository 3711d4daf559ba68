#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// The table in which applied migrations are recorded: one row per name.
inline constexpr std::string_view kLedgerTable = "tarsk_migrations";

// The full list of migrations, in the order they are applied.
std::span<const Migration* const> migration_list();

// The migration of that name in the list, or null.
const Migration* find_migration(std::string_view name);

// Applies every migration of `migrations` whose name the ledger lacks, in
// list order, all in one transaction. Each migration's statements and its
// ledger row are undone together when it fails partway, so it leaves
// nothing behind and runs again from its first statement next time, while
// the migrations before it stay applied. Fails before applying anything
// when the ledger names migrations that are not in the list. On a new
// database the migrations of the program's list that the fresh schema
// script stands for (migration/fresh_schema.hpp) are made from it and
// recorded as applied, the rest run as usual.
Result<void> run_pending_migrations(base::sqlite::Connection& conn,
                                    std::span<const Migration* const> migrations);
Result<void> run_pending_migrations(base::sqlite::Connection& conn);

// Writes a new database at `file`, where nothing may be, from the fresh
// schema's image (migration/fresh_schema.hpp): its objects, its rows and
// every migration of the list recorded as applied now, in the write-ahead
// log's mode; neither journaled nor flushed (the caller flushes it before it
// is used). False, with nothing written, when the image does not stand for
// the whole list. What a failure leaves the caller removes.
Result<bool> make_new_database_from_image(const std::filesystem::path& file);

// Applies the pending migrations among the first `count` of the list, which
// leaves a database as an older build would have left it.
Result<void> run_first_migrations_for_testing(base::sqlite::Connection& conn, std::size_t count);

// Every migration of the list run one by one on a new database, without the
// fresh schema script: what that script must match.
Result<void> run_migrations_one_by_one_for_testing(base::sqlite::Connection& conn);

// The `home_id` column of `backup_manifests` (the home that wrote a local
// backup), as its migration adds it: restore staging adds the same column to
// a staged database of an earlier version.
Column backup_home_id_column();

// Makes the `remote_backup_uploads` table and its index where they are
// missing, as their migration does: restore staging makes them in a staged
// database of an earlier version.
Result<void> create_remote_backup_uploads(SchemaManager& schema);

// The names recorded in the ledger, in insertion order.
Result<std::vector<std::string>> applied_migration_names(base::sqlite::Connection& conn);

}  // namespace tarsk::migration
