#include "core/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/rename_no_replace.hpp"
#include "base/result.hpp"
#include "base/sqlite/staged_open.hpp"
#include "migration/migrator.hpp"

namespace tarsk::core {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "tarsk_core::db";

std::atomic<int> stop_new_database_at{-1};

void reach_new_database_step(int step) {
  if (stop_new_database_at.load() == step) ::raise(SIGKILL);
}

CoreError io_failure(std::string what, const std::filesystem::path& path) {
  return CoreError::database(what + " " + path.string() + ": " + std::strerror(errno));
}

Result<void> flush_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_failure("could not open", path));
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) return std::unexpected(io_failure("could not flush", path));
  return {};
}

// True when nothing at all is at `path`, not even a dangling link.
bool nothing_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<void> set_up_connection(base::sqlite::Connection& conn, const PoolOptions& options) {
  // The page cache's size needs the schema: set here, it is read.
  TRY(conn.execute("PRAGMA foreign_keys=ON; PRAGMA cache_size=-" +
                   std::to_string(options.page_cache_kib) + ";"));
  TRY(conn.set_busy_timeout(options.busy_timeout));
  conn.set_statement_cache_capacity(options.statement_cache_capacity);
  return {};
}

// The new database's staging file beside `file`, made and flushed (see
// open_database), not yet in place; and the pool's first connection opened
// under the final name, its schema read from the staging file, when that
// could be done (null otherwise: it is opened once the file is in place).
Result<std::optional<base::sqlite::Connection>> make_staged_database(
    const std::filesystem::path& file) {
  const std::filesystem::path staging = file.string() + ".new";
  // What a stop left of an earlier making (a stale log must not be replayed
  // into the new file).
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string leftover = staging.string() + suffix;
    if (::unlink(leftover.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(io_failure("could not remove", leftover));
  }
  reach_new_database_step(0);
  // Written from the fresh schema's image, or else made by the migrations.
  if (!TRY(migration::make_new_database_from_image(staging))) {
    auto conn = TRY(base::sqlite::Connection::open(staging));
    // Nothing here is waited for, nor journaled: the file is flushed whole
    // below, before anyone can see it, and one that a stop cut short is
    // made again. It is switched to the write-ahead log once made, so that
    // it is made in place rather than copied from a log at the close.
    TRY(conn.execute("PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; PRAGMA foreign_keys=ON;"));
    TRY(migration::run_pending_migrations(conn));
    TRY(conn.execute("PRAGMA journal_mode=WAL;"));
  }
  reach_new_database_step(1);
  // The pool's first connection opened under the final name on the staging
  // file, then the file flushed on a thread of its own while that
  // connection reads the schema here (a read needs the file written, not on
  // the disk).
  auto opened = base::sqlite::open_before_rename(file, staging);
  Result<void> flushed;
  std::thread flusher;
  try {
    flusher = std::thread([&] {
      flushed = flush_file(staging);
      reach_new_database_step(2);
    });
  } catch (const std::system_error&) {
    flushed = flush_file(staging);
    reach_new_database_step(2);
  }
  std::optional<base::sqlite::Connection> first;
  if (!opened) {
    base::log::info(kTarget, "The new database was not opened before its rename: {}",
                    opened.error().message);
  } else if (auto ready = set_up_connection(*opened, {}); !ready) {
    base::log::info(kTarget, "The new database's schema was not read before its rename: {}",
                    ready.error().display());
  } else {
    first = std::move(*opened);
  }
  if (flusher.joinable()) flusher.join();
  TRY(flushed);
  reach_new_database_step(3);
  return first;
}

// Puts the staged database in place. False when another file took the
// place meanwhile: the caller then opens that one.
Result<bool> put_staged_database_in_place(const std::filesystem::path& file) {
  const std::filesystem::path staging = file.string() + ".new";
  if (const int error = base::rename_no_replace(staging, file); error != 0) {
    if (error == EEXIST) {
      (void)::unlink(staging.c_str());
      return false;
    }
    errno = error;
    return std::unexpected(io_failure("could not put in place", file));
  }
  // The folder is not flushed here: SQLite flushes it when it makes the
  // write-ahead log beside the database, before the first commit to it is
  // done, and a rename lost with nothing committed loses nothing (the next
  // start makes the database again).
  reach_new_database_step(4);
  return true;
}

}  // namespace

struct DbPool::State {
  std::filesystem::path file;
  PoolOptions options;

  struct Idle {
    std::unique_ptr<base::sqlite::Connection> conn;
    Clock::time_point opened_at;
    Clock::time_point idle_since;
  };

  // A caller waiting for a connection. Only the first in line is woken when
  // a connection comes back or the line moves: waking every waiter each
  // time made 64 waiting threads cost more than the queries they waited for.
  struct Waiter {
    std::condition_variable wake;
  };

  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  std::mutex mutex;
  std::vector<Idle> idle;      // most recently returned last
  std::size_t open_count = 0;  // idle plus lent out
  std::deque<Waiter*> queue;   // waiting callers, in arrival order

  // Called with the mutex held.
  void wake_first() {
    if (!queue.empty()) queue.front()->wake.notify_one();
  }

  // A connection of the pool: `opened` when one was opened already.
  Result<std::unique_ptr<base::sqlite::Connection>> open_connection(
      std::optional<base::sqlite::Connection> opened = std::nullopt) const {
    auto conn = opened ? std::move(*opened) : TRY(base::sqlite::Connection::open(file));
    TRY(set_up_connection(conn, options));
    conn.count_commits(generation);
    return std::make_unique<base::sqlite::Connection>(std::move(conn));
  }

  // Drops idle connections above the minimum that sat unused too long, and
  // any that outlived their maximum life. Called with the mutex held.
  void prune(Clock::time_point now) {
    for (std::size_t i = 0; i < idle.size();) {
      bool expired = now - idle[i].opened_at >= options.max_lifetime;
      bool stale =
          now - idle[i].idle_since >= options.idle_timeout && open_count > options.min_connections;
      if (expired || stale) {
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        --open_count;
      } else {
        ++i;
      }
    }
  }
};

DbPool::Lease::Lease(std::shared_ptr<State> state, std::unique_ptr<base::sqlite::Connection> conn,
                     Clock::time_point opened_at)
    : state_(std::move(state)), conn_(std::move(conn)), opened_at_(opened_at) {}

DbPool::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)),
      conn_(std::move(other.conn_)),
      opened_at_(other.opened_at_) {}

DbPool::Lease::~Lease() {
  if (!state_ || !conn_) return;
  if (conn_->in_transaction()) (void)conn_->execute("ROLLBACK");
  conn_->settle_commits();
  std::lock_guard lock(state_->mutex);
  state_->idle.push_back({std::move(conn_), opened_at_, Clock::now()});
  state_->wake_first();
}

Result<DbPool> DbPool::connect(const std::filesystem::path& file, PoolOptions options,
                               std::optional<base::sqlite::Connection> first) {
  auto state = std::make_shared<State>();
  state->file = file;
  state->options = options;
  for (std::size_t i = 0; i < std::max<std::size_t>(options.min_connections, 1); ++i) {
    auto conn = TRY(state->open_connection(i == 0 ? std::move(first) : std::nullopt));
    state->idle.push_back({std::move(conn), Clock::now(), Clock::now()});
    ++state->open_count;
  }
  return DbPool(std::move(state));
}

const std::filesystem::path& DbPool::path() const { return state_->file; }

std::uint64_t DbPool::write_generation() const { return state_->generation->load(); }

Result<DbPool::Lease> DbPool::acquire() const {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  const auto deadline = Clock::now() + s.options.acquire_timeout;
  State::Waiter me;
  s.queue.push_back(&me);
  auto leave_queue = [&] {
    std::erase(s.queue, &me);
    s.wake_first();
  };

  while (true) {
    if (s.queue.front() == &me) {
      auto now = Clock::now();
      s.prune(now);
      if (!s.idle.empty()) {
        State::Idle slot = std::move(s.idle.back());
        s.idle.pop_back();
        leave_queue();
        return Lease(state_, std::move(slot.conn), slot.opened_at);
      }
      if (s.open_count < s.options.max_connections) {
        ++s.open_count;
        leave_queue();
        lock.unlock();
        auto conn = s.open_connection();
        if (!conn) {
          std::lock_guard relock(s.mutex);
          --s.open_count;
          s.wake_first();
          return std::unexpected(conn.error());
        }
        return Lease(state_, std::move(*conn), Clock::now());
      }
    }
    if (me.wake.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      leave_queue();
      return std::unexpected(
          CoreError::database("pool timed out while waiting for an open connection"));
    }
  }
}

std::filesystem::path database_path_from_location(std::string_view location) {
  std::string_view rest = location;
  if (rest.starts_with("sqlite:")) {
    rest.remove_prefix(7);
    if (rest.starts_with("//")) rest.remove_prefix(2);
  }
  if (auto query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);
  return std::filesystem::path(std::string(rest));
}

struct NewDatabaseAside::Making {
  std::filesystem::path file;
  std::thread thread;
  // Written by the thread, read once it is joined.
  Result<std::optional<base::sqlite::Connection>> outcome;
};

NewDatabaseAside::NewDatabaseAside(std::string_view location)
    : making_(std::make_unique<Making>()) {
  making_->file = database_path_from_location(location);
  if (!nothing_at(making_->file)) {
    making_.reset();
    return;
  }
  try {
    making_->thread = std::thread(
        [making = making_.get()] { making->outcome = make_staged_database(making->file); });
  } catch (const std::system_error&) {
    making_.reset();  // no thread to be had: open_database makes it itself
  }
}

NewDatabaseAside::~NewDatabaseAside() {
  if (making_ && making_->thread.joinable()) making_->thread.join();
}

bool NewDatabaseAside::started() const { return making_ != nullptr; }

Result<DbPool> open_database(std::string_view location, PoolOptions options,
                             NewDatabaseAside* aside) {
  const std::filesystem::path file = database_path_from_location(location);
  bool made = false;
  std::optional<base::sqlite::Connection> first;
  if (aside != nullptr && aside->making_ && aside->making_->file == file) {
    aside->making_->thread.join();
    auto outcome = std::move(aside->making_->outcome);
    aside->making_.reset();
    if (outcome) {
      first = std::move(*outcome);
      made = TRY(put_staged_database_in_place(file));
    } else {
      base::log::warn(kTarget, "The new database made aside failed ({}); making it again",
                      outcome.error().display());
    }
  }
  if (!made && nothing_at(file)) {
    first = TRY(make_staged_database(file));
    made = TRY(put_staged_database_in_place(file));
  }
  // The connection opened before the rename goes on with the file now in
  // place; when another file took the place, or it cannot, it is closed
  // (it made nothing beside either name) and the pool opens its own.
  if (first && made) {
    if (auto taken = base::sqlite::take_renamed_file(*first); !taken) {
      base::log::info(kTarget, "The connection opened before the rename is dropped: {}",
                      taken.error().message);
      first.reset();
    }
  }
  if (!made) first.reset();
  reach_new_database_step(5);
  auto pool = TRY(DbPool::connect(file, options, std::move(first)));
  {
    auto conn = TRY(pool.acquire());
    TRY(conn->execute("PRAGMA journal_mode=WAL;"));
    TRY(conn->execute("PRAGMA foreign_keys=ON;"));
    if (!made) TRY(migration::run_pending_migrations(*conn));
  }
  if (made) reach_new_database_step(6);
  base::log::info(kTarget, "Database initialized at {}", location);
  return pool;
}

void stop_new_database_at_for_testing(int step) { stop_new_database_at.store(step); }

}  // namespace tarsk::core
