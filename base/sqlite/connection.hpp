#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/sqlite/error.hpp"
#include "base/sqlite/statement.hpp"
#include "base/sqlite/statement_cache.hpp"

struct sqlite3;

namespace tarsk::base::sqlite {

// One open SQLite database connection. Move-only; closes on destruction.
// A connection is used by one thread at a time.
class Connection {
 public:
  enum class Mode { ReadWriteCreate, ReadWrite, ReadOnly };

  // `vfs` names a registered SQLite VFS (null: the default one).
  static Result<Connection> open(const std::filesystem::path& path,
                                 Mode mode = Mode::ReadWriteCreate, const char* vfs = nullptr);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs SQL text as it stands, without parameters. The text may hold
  // several statements; they run in order and the first error stops them.
  Result<void> execute(std::string_view sql);

  Result<Statement> prepare(std::string_view sql);
  // Like prepare, but reuses a statement of the same text from this
  // connection's cache (see set_statement_cache_capacity; 0 by default).
  Result<CachedStatement> prepare_cached(std::string_view sql);
  void set_statement_cache_capacity(std::size_t capacity);

  // Prepares one statement, binds `args` to ?1, ?2, ... and steps it to the end.
  template <typename... Args>
  Result<void> run(std::string_view sql, Args&&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(std::forward<Args>(args)...); !bound) return bound;
    return stmt->run();
  }

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // The wait last set by set_busy_timeout (none before: SQLite's default).
  std::chrono::milliseconds busy_timeout() const { return busy_timeout_; }

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;

  // Makes the statement running on this connection (if any) stop at once
  // with an "interrupted" error. The one call that may come from another
  // thread while the connection is in use; the connection must stay open
  // meanwhile.
  void interrupt();

  // Names this connection among every connection the process opened (never
  // reused): for what is kept per connection.
  std::uint64_t id() const { return id_; }

  // A number that changes whenever the main database changes, by a commit
  // of this connection or of any other (SQLite's data version of its
  // pager). It is brought up to date when a read or write transaction
  // starts, so it names the state of the database as of the newest
  // transaction on this connection; numbers of two connections are not
  // comparable.
  Result<std::uint32_t> data_version() const;

  const std::filesystem::path& path() const { return path_; }
  sqlite3* handle() const { return db_; }

  // Counts this connection's commits into `counter`, for readers that keep
  // what they read until the database changes (DbPool::write_generation):
  // each commit adds one as it is made, and `settle_commits` one more once
  // the connection's user is done with it, so a number read before a read of
  // the database differs from the one after every commit that read may have
  // missed. Commits made on a thread while an UncountedCommits lives there
  // are not counted.
  void count_commits(std::shared_ptr<std::atomic<std::uint64_t>> counter);
  void settle_commits();

  // Marks the commits of the current thread as not counted while it lives:
  // for writers of rows that no counted reader keeps (the gateway's traffic
  // rows). Nests.
  class UncountedCommits {
   public:
    UncountedCommits();
    ~UncountedCommits();
    UncountedCommits(const UncountedCommits&) = delete;
    UncountedCommits& operator=(const UncountedCommits&) = delete;
  };

 private:
  Connection(sqlite3* db, std::filesystem::path path);
  void close();

  sqlite3* db_ = nullptr;
  std::uint64_t id_ = 0;
  std::chrono::milliseconds busy_timeout_{0};
  std::filesystem::path path_;
  // Behind a pointer so that lent statements keep a stable address to
  // return to when the connection object moves.
  std::unique_ptr<StatementCache> cache_;
  // The commit count's state, behind a pointer for SQLite's commit hook.
  struct CommitCount;
  std::unique_ptr<CommitCount> commits_;
};

// Builds an Error from the connection's last error.
Error last_error(sqlite3* db, int code);

}  // namespace tarsk::base::sqlite
