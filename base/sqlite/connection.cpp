/*
 * Owns a SQLite handle from open to close and turns SQLite's result codes into Error values.
 * Statements come either straight from prepare or through the cache, which prepares only on a
 * miss. A commit hook can add to a shared counter, with a second step once the connection's user
 * is done. Moves hand over the handle, the cache and the hook's state together, leaving the source
 * with nothing to close.
 */
#include "base/sqlite/connection.hpp"

#include <sqlite3.h>

#include <atomic>

#include "base/sqlite/library.hpp"

namespace tarsk::base::sqlite {

// Copies the message, since SQLite's own text lasts only until the next call on the handle or its
// close. Without a handle, `code` is all there is to go by.
Error last_error(sqlite3* db, int code) {
  Error error;
  error.code = db != nullptr ? sqlite3_extended_errcode(db) : code;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  error.message = message != nullptr ? message : sqlite3_errstr(code);
  return error;
}

// Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY.
bool is_busy(const Error& error) { return (error.code & 0xff) == SQLITE_BUSY; }

void configure_library() {
  static const bool configured = [] {
    // A library already started refuses (SQLITE_MISUSE) and keeps its count.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

namespace {

thread_local int uncounted_commits = 0;

}  // namespace

// The hook runs before the commit is complete, so a reader can see the new number and still read
// old rows. With the counter at 4, the hook makes it 5, and settling makes it 6, which outdates
// what was read at 5.
struct Connection::CommitCount {
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  bool unsettled = false;

  static int on_commit(void* data) {
    auto* count = static_cast<CommitCount*>(data);
    // A depth rather than a flag, so an inner UncountedCommits that ends leaves the outer one in
    // force.
    if (uncounted_commits == 0) {
      count->counter->fetch_add(1);
      count->unsettled = true;
    }
    return 0;  // the commit goes ahead
  }
};

Connection::UncountedCommits::UncountedCommits() { ++uncounted_commits; }
Connection::UncountedCommits::~UncountedCommits() { --uncounted_commits; }

void Connection::count_commits(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  if (db_ == nullptr) return;
  commits_ = std::make_unique<CommitCount>();
  commits_->counter = std::move(counter);
  // SQLite keeps this raw address; it stays valid when the Connection moves, because only the
  // unique_ptr changes hands.
  sqlite3_commit_hook(db_, &CommitCount::on_commit, commits_.get());
}

void Connection::settle_commits() {
  // Several commits since the last settling share one further step; with none there is nothing to
  // add.
  if (!commits_ || !commits_->unsettled) return;
  commits_->unsettled = false;
  commits_->counter->fetch_add(1);
}

Result<Connection> Connection::open(const std::filesystem::path& path, Mode mode, const char* vfs) {
  // Must come before sqlite3_open_v2, which starts the library and so fixes its options.
  configure_library();
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case Mode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case Mode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case Mode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    // A failed open can still give a handle that holds the reason, so the error is read before the
    // close. Closing a null handle does nothing.
    Error error = last_error(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  return Connection(db, path);
}

Connection::Connection(sqlite3* db, std::filesystem::path path)
    : db_(db), path_(std::move(path)), cache_(std::make_unique<StatementCache>(0)) {
  static std::atomic<std::uint64_t> opened{0};
  // Ids start at 1; 0 marks a connection that was moved from.
  id_ = opened.fetch_add(1) + 1;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      id_(std::exchange(other.id_, 0)),
      busy_timeout_(other.busy_timeout_),
      path_(std::move(other.path_)),
      cache_(std::move(other.cache_)),
      commits_(std::move(other.commits_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The target's own database is closed first, or its handle would leak when overwritten.
    close();
    db_ = std::exchange(other.db_, nullptr);
    id_ = std::exchange(other.id_, 0);
    busy_timeout_ = other.busy_timeout_;
    path_ = std::move(other.path_);
    cache_ = std::move(other.cache_);
    commits_ = std::move(other.commits_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (cache_) cache_->clear();
  if (db_ != nullptr) {
    // The v2 close accepts statements not yet finalized: SQLite frees the handle once the last of
    // them is gone.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  commits_.reset();
}

Result<void> Connection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(db_, rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error(db_, rc));
  // Blank or comment-only text compiles to SQLITE_OK with a null statement; it is made an error
  // here.
  if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "empty SQL statement"});
  return Statement(stmt);
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  std::string text;
  auto stmt = cache_->take(sql, text);
  if (!stmt) {
    auto fresh = prepare(sql);
    if (!fresh) return std::unexpected(fresh.error());
    stmt = std::make_unique<Statement>(std::move(*fresh));
    // The cache needs an owned key, as the caller's view may not last as long as the lent
    // statement.
    text = std::string(sql);
  }
  return cache_->lend(std::move(text), std::move(stmt));
}

void Connection::set_statement_cache_capacity(std::size_t capacity) {
  cache_->set_capacity(capacity);
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return std::unexpected(last_error(db_, rc));
  // Recorded only on success, so `busy_timeout` reports the wait in force.
  busy_timeout_ = timeout;
  return {};
}

Result<std::uint32_t> Connection::data_version() const {
  unsigned int version = 0;
  const int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  if (rc != SQLITE_OK) return std::unexpected(last_error(db_, rc));
  return version;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

void Connection::interrupt() { sqlite3_interrupt(db_); }

// Autocommit is off from BEGIN until the commit or rollback.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace tarsk::base::sqlite
