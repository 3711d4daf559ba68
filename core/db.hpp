#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core {

struct PoolOptions {
  std::size_t max_connections = 5;
  std::size_t min_connections = 1;
  // How long a caller waits for a free connection before failing.
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
  // How long a statement retries on a locked database.
  std::chrono::milliseconds busy_timeout{std::chrono::seconds(5)};
  std::size_t statement_cache_capacity = 100;
  // Each connection's page cache, in KiB (SQLite's own default is 2,000).
  std::size_t page_cache_kib = 16 * 1024;
  // Connections above the minimum are closed after this long unused.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  // Connections are replaced after this long.
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
};

// The pooled connection to the application database. Copies share one pool.
// Callers wait for a free connection in arrival order. Every connection has
// foreign keys on, the busy wait and the statement cache set when it opens.
class DbPool {
 public:
  class Lease;

  // `first`, when given, is its first connection (opened already; set up
  // here like every other).
  static Result<DbPool> connect(const std::filesystem::path& file, PoolOptions options = {},
                                std::optional<base::sqlite::Connection> first = std::nullopt);

  // A connection for the caller's exclusive use until the lease is dropped.
  // A transaction left open on it is rolled back when it comes back.
  Result<Lease> acquire() const;

  const std::filesystem::path& path() const;

  // A number that changes with every commit through the pool (except those
  // made under base::sqlite::Connection::UncountedCommits), for readers that
  // keep what they read: read it before reading the database, and what was
  // read stays good while the number stays the same. It has changed by the
  // time the committing caller's lease is back.
  std::uint64_t write_generation() const;

  struct State;

 private:
  explicit DbPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class DbPool::Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  base::sqlite::Connection& operator*() const { return *conn_; }
  base::sqlite::Connection* operator->() const { return conn_.get(); }

 private:
  friend class DbPool;
  struct Slot;
  Lease(std::shared_ptr<State> state, std::unique_ptr<base::sqlite::Connection> conn,
        std::chrono::steady_clock::time_point opened_at);

  std::shared_ptr<State> state_;
  std::unique_ptr<base::sqlite::Connection> conn_;
  std::chrono::steady_clock::time_point opened_at_;
};

// The file path named by a database location: a plain path, or one behind
// "sqlite:" (with or without "//"), with any "?…" options dropped.
std::filesystem::path database_path_from_location(std::string_view location);

// Opens the pool on the database at `location` (creating the file), switches
// it to WAL, turns foreign keys on, applies every pending migration, and logs
// "Database initialized at {location}". Every failure is a Database error.
//
// Where nothing is at that path (not even a link), the new database is made
// beside it first, as `<file>.new`: migrated without waiting for the disk,
// closed, flushed once and renamed into place (never over a file that
// appeared meanwhile). One wait for the disk instead of the nine a database
// made in place costs (its folder is flushed by SQLite with the first
// commit), and a stop on the way leaves no database (the next open makes it
// again, removing what the stop left of `<file>.new`) rather than part of
// one. The pool's first connection is opened under the final name before
// the rename, reading `<file>.new` (base/sqlite/staged_open.hpp), so that
// its schema is read while the caller waits for other files; it makes
// nothing beside either name until the rename, and goes on with the file
// once it is in place.
//
// With `aside` given, the new database `aside` began making is the one put
// in place (when its making failed, it is made again here).
class NewDatabaseAside;
Result<DbPool> open_database(std::string_view location, PoolOptions options = {},
                             NewDatabaseAside* aside = nullptr);

// The making of a new database (up to its flush, not yet in place) on a
// thread of its own, begun where nothing is at `location` yet, so that
// start-up goes on meanwhile; `open_database` given it waits for it and
// puts it in place. Dropped without that, it waits for the making and
// leaves the staging file, which the next making removes.
class NewDatabaseAside {
 public:
  explicit NewDatabaseAside(std::string_view location);
  NewDatabaseAside(const NewDatabaseAside&) = delete;
  NewDatabaseAside& operator=(const NewDatabaseAside&) = delete;
  ~NewDatabaseAside();

  // False when something was at the path, or no thread could be had.
  bool started() const;

 private:
  friend Result<DbPool> open_database(std::string_view, PoolOptions, NewDatabaseAside*);
  struct Making;
  std::unique_ptr<Making> making_;
};

// Makes the process kill itself (SIGKILL) at step `step` of making a new
// database (0: the leftovers of an earlier making removed; 1: written; 2:
// flushed, on a thread of its own, while the pool's first connection,
// opened under the final name, reads the schema; 3: both done, before the
// rename; 4: renamed into place; 5: that connection moved onto the file in
// place; 6: the pool open, its first connection in the write-ahead log),
// for the tests that stop it at each step; -1 (the default) never.
void stop_new_database_at_for_testing(int step);

}  // namespace tarsk::core
