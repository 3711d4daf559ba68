/*
 * Batches the usage and request-log rows of gateway traffic into SQLite and reads them back as
 * lists, groups and totals. Rows given to a GatewayTrafficWriter are queued, and its thread writes
 * each batch in one transaction; the record_ functions write on the caller's thread instead. The
 * listing, clearing and usage functions first flush the live writers, so rows handed over earlier
 * are normally included. Shared between threads are each writer's queue under its own mutex, the
 * list of live writers, and a mutex that lets one batch or usage-and-log pair write at a time.
 */
#include "core/repo/gateway/gateway_traffic_repo.hpp"

#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/entity/entity.hpp"

namespace tarsk::core {
namespace {

// The largest LIMIT or OFFSET that SQLite can take; list_gateway_request_logs maps larger values.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kTrafficTarget = "tarsk_core::db";

// Reads the current row, so `stmt` must just have stepped onto one. The column names are
// parameters because the statements name their counters differently, such as `request_count` for
// groups and `today_requests` for connected programs.
Result<GatewayUsageCounts> read_counts(const base::sqlite::Statement& stmt,
                                       std::string_view requests, std::string_view tokens,
                                       std::string_view request_tokens,
                                       std::string_view response_tokens) {
  GatewayUsageCounts counts;
  counts.requests = TRY(stmt.get_int64(requests));
  counts.tokens = TRY(stmt.get_int64(tokens));
  counts.request_tokens = TRY(stmt.get_int64(request_tokens));
  counts.response_tokens = TRY(stmt.get_int64(response_tokens));
  return counts;
}

// Runs a grouped usage statement whose rows carry `id_column`, `name_column`
// (or none) and the four counters under their usual names.
template <typename... Args>
Result<std::vector<GatewayUsageGroup>> usage_groups(const DbPool& pool, std::string_view sql,
                                                    std::string_view id_column,
                                                    std::string_view name_column,
                                                    const Args&... args) {
  // Declared before the statement, so it is destroyed after it: the statement must be gone before
  // the connection returns to the pool.
  auto lease = TRY(pool.acquire());
  auto stmt = TRY(lease->prepare(sql));
  TRY(stmt.bind_all(args...));
  std::vector<GatewayUsageGroup> groups;
  // No rows gives an empty vector. An error on a later row discards the groups read so far.
  while (TRY(stmt.step())) {
    GatewayUsageGroup group;
    group.id = TRY(stmt.get_text(id_column));
    // Groups by day pass no name column, and their `name` keeps its default.
    if (!name_column.empty()) group.name = TRY(stmt.get_text(name_column));
    group.counts =
        TRY(read_counts(stmt, "request_count", "token_count", "request_tokens", "response_tokens"));
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace

namespace {

// Runs one statement kept prepared on the connection (the gateway writes
// these on every request: parsing them anew would cost more than running
// them).
template <typename... Args>
Result<void> run_cached(base::sqlite::Connection& conn, std::string_view sql, Args&&... args) {
  auto stmt = TRY(conn.prepare_cached(sql));
  TRY(stmt->bind_all(std::forward<Args>(args)...));
  // The outcome is kept first, then the statement is reset: SQLite refuses to bind new values to a
  // statement that is still in mid-run, and this one will be used again.
  auto ran = stmt->run();
  stmt->reset();
  return ran;
}

// `now` comes from the caller, because a batched row carries the time it was handed over and not
// the time it is written.
Result<void> insert_usage(base::sqlite::Connection& conn, const GatewayUsageInput& usage,
                          std::int64_t now) {
  return run_cached(conn,
                    "INSERT INTO gateway_usage (key_id, provider_id, model_id, request_tokens, "
                    "response_tokens, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    usage.key_id, usage.provider_id, usage.model_id,
                    static_cast<std::int64_t>(usage.request_tokens),
                    static_cast<std::int64_t>(usage.response_tokens), now);
}

// The row id is made here, so writing the same input twice gives two rows.
Result<void> insert_log(base::sqlite::Connection& conn, const GatewayRequestLogInput& input,
                        std::int64_t now) {
  return run_cached(
      conn,
      "INSERT INTO gateway_request_logs (id, key_id, key_name, method, path, model, provider_id, "
      "status_code, duration_ms, request_tokens, response_tokens, error_message, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      new_uuid(), input.key_id, input.key_name, input.method, input.path, input.model,
      input.provider_id, static_cast<std::int64_t>(input.status_code),
      static_cast<std::int64_t>(input.duration_ms), static_cast<std::int64_t>(input.request_tokens),
      static_cast<std::int64_t>(input.response_tokens), input.error_message, now);
}

// The traffic rows are written with the WAL synced at checkpoints rather
// than at every commit: a served request then waits for no disk flush (a
// power loss may take the last rows with it; a crash of the program does
// not). The connection goes back to the pool as it came.
class RelaxedSync {
 public:
  explicit RelaxedSync(base::sqlite::Connection& conn) : conn_(conn) {
    // SQLite does not change this setting inside a transaction, so the object must be created
    // before BEGIN and destroyed after COMMIT or ROLLBACK. A failure only means that the write
    // runs with the usual syncing.
    relaxed_ = run_cached(conn_, "PRAGMA synchronous=NORMAL").has_value();
  }
  ~RelaxedSync() {
    // Restores only what the constructor managed to change. A destructor has no way to return an
    // error, so the result is dropped.
    if (relaxed_) (void)run_cached(conn_, "PRAGMA synchronous=FULL");
  }
  // A copy would restore the setting a second time, possibly while the first object still needs it
  // relaxed.
  RelaxedSync(const RelaxedSync&) = delete;
  RelaxedSync& operator=(const RelaxedSync&) = delete;

 private:
  base::sqlite::Connection& conn_;
  bool relaxed_ = false;
};

// The gateway's row writers queue here rather than in SQLite's busy
// handler, whose sleeps would hold a pooled connection each while the
// requests behind them wait for one.
std::mutex& traffic_writers_turn() {
  static std::mutex writers;
  return writers;
}

// The live GatewayTrafficWriters, which the readers wait for.
struct LiveWriters {
  // Guards `writers`, and is held through a whole flush so that no listed writer can be destroyed
  // meanwhile.
  std::mutex mutex;
  std::vector<GatewayTrafficWriter*> writers;
};
LiveWriters& live_writers() {
  static auto* live = new LiveWriters;  // never destroyed: writers may outlive statics
  return *live;
}

// Waits (10 s at most) for the rows every live writer holds.
void flush_traffic_writers() {
  LiveWriters& live = live_writers();
  std::lock_guard lock(live.mutex);
  // One deadline for all writers together: if the first takes 7 s, the rest share the remaining 3
  // s. A timeout is ignored, and the reader goes on with the rows already written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (GatewayTrafficWriter* writer : live.writers) (void)writer->flush(deadline);
}

}  // namespace

// The thread runs before the writer joins the live list, so a reader that finds it there can count
// on a thread to answer its flush.
GatewayTrafficWriter::GatewayTrafficWriter(DbPool pool) : pool_(std::move(pool)) {
  thread_ = std::thread([this] { run(); });
  LiveWriters& live = live_writers();
  std::lock_guard lock(live.mutex);
  live.writers.push_back(this);
}

GatewayTrafficWriter::~GatewayTrafficWriter() {
  {
    // Leaving the list comes first. This waits for a flush in progress, and afterwards no reader
    // can reach the writer while it shuts down.
    LiveWriters& live = live_writers();
    std::lock_guard lock(live.mutex);
    std::erase(live.writers, this);
  }
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the thread cannot miss it between testing its condition and
    // going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // The thread drains the queue before it returns, so rows already handed over are still written
  // or their failure logged.
  thread_.join();
}

// Hands rows over without touching the database, so the calling request waits for the queue's
// mutex at most.
void GatewayTrafficWriter::record(std::optional<GatewayUsageInput> usage,
                                  GatewayRequestLogInput log) {
  // Stamped now, so that the delay of batching does not shift the time of the request.
  Pending pending{std::move(usage), std::move(log), base::time::now_unix_seconds()};
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(pending));
    ++handed_;
    // Wakes the thread only if it sleeps without a time limit or the batch has just become full.
    // With equality, rows beyond kBatchRows do not notify again; otherwise the thread looks by
    // itself after kGather.
    wake = idle_ || queue_.size() == kBatchRows;
  }
  if (wake) wake_.notify_one();
}

// Returns false if the deadline passes before the rows handed over so far have been dealt with.
bool GatewayTrafficWriter::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Fixed at entry, so steady traffic cannot prolong the wait: with 5 handed over and 3 written it
  // waits for 5, and a sixth row does not matter.
  const std::uint64_t target = handed_;
  if (written_count_ < target) {
    flush_wanted_ = true;
    wake_.notify_one();
  }
  // The wait releases the mutex, which lets the thread take the queue and raise the count.
  return written_.wait_until(lock, deadline, [&] { return written_count_ >= target; });
}

// The loop of the writer's thread: wait for rows, gather more for a moment, take the whole queue
// and write it. The mutex is held except during waits and the write itself, so requests can go on
// queueing while SQLite works.
void GatewayTrafficWriter::run() {
  const auto write_now = [this] {
    // Reasons to end the gathering early: shutdown, a waiting flush or a full batch. It reads
    // shared state, so the mutex must be held, as it is whenever a wait tests it.
    return stopping_ || flush_wanted_ || queue_.size() >= kBatchRows;
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;  // everything is written
      if (std::chrono::steady_clock::now() - last_batch_ >= kQuiet) {
        // Quiet: sleep until the next row wakes the writer.
        idle_ = true;
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        idle_ = false;
      } else {
        // Rows came lately: look again in a moment rather than be woken
        // by each.
        wake_.wait_for(lock, kGather, write_now);
      }
      // The wait above can time out or be ended by shutdown with nothing queued; the next turn
      // then tests `stopping_` again.
      if (queue_.empty()) continue;
    }
    // Rows wait: gather those that follow for a moment, unless asked to
    // write now.
    wake_.wait_for(lock, kGather, write_now);
    std::deque<Pending> batch;
    // Takes all rows in one cheap step, possibly more than kBatchRows, and leaves an empty queue
    // for new ones.
    batch.swap(queue_);
    flush_wanted_ = false;
    lock.unlock();
    // An exception that left the thread's function would end the program, so a failed batch is
    // logged and the loop goes on.
    try {
      write(batch);
    } catch (const std::exception& error) {
      base::log::error(kTrafficTarget, "gateway traffic rows not written: {}", error.what());
    } catch (...) {
      base::log::error(kTrafficTarget, "gateway traffic rows not written");
    }
    lock.lock();
    // Counts rows that failed as well. Otherwise `written_count_` would stay behind `handed_` for
    // good and every later flush would run into its deadline.
    written_count_ += batch.size();
    last_batch_ = std::chrono::steady_clock::now();
    written_.notify_all();
  }
}

// One transaction for the whole batch: one sync of the log for all of it.
// A failed statement inside it does not end it: the other rows are still
// written and committed.
void GatewayTrafficWriter::write(std::deque<Pending>& batch) {
  // Taken before the connection, so a writer waiting for its turn holds none from the pool.
  std::lock_guard turn(traffic_writers_turn());
  base::sqlite::Connection::UncountedCommits uncounted;
  auto lease = pool_.acquire();
  if (!lease) {
    base::log::error(kTrafficTarget, "{} gateway traffic rows not written: {}", batch.size(),
                     lease.error().display());
    return;
  }
  base::sqlite::Connection& conn = **lease;
  // Declared after the lease, so the sync setting is restored before the connection goes back to
  // the pool.
  RelaxedSync relaxed(conn);
  // IMMEDIATE takes the write lock at once, so a conflict shows here and not at the first insert.
  // If it fails, the inserts are still tried, each as its own commit.
  const bool begun = run_cached(conn, "BEGIN IMMEDIATE").has_value();
  std::size_t refused = 0;
  for (const Pending& pending : batch) {
    // Usage is optional while the log row is always written. An entry with both can add 2 to
    // `refused`, for instance when the database refuses either insert.
    if (pending.usage && !insert_usage(conn, *pending.usage, pending.at)) ++refused;
    if (!insert_log(conn, pending.log, pending.at)) ++refused;
  }
  // A failed COMMIT can leave the transaction open. It is rolled back then, because the connection
  // must not return to the pool in the middle of one.
  if (begun && !run_cached(conn, "COMMIT") && conn.in_transaction()) {
    (void)run_cached(conn, "ROLLBACK");
    base::log::error(kTrafficTarget, "{} gateway traffic rows not committed", batch.size());
  }
  if (refused > 0) base::log::warn(kTrafficTarget, "{} gateway traffic rows refused", refused);
}

// Writes the pair at once on the caller's thread, taking turns with the batch writers. Failures
// are dropped without a report, including the lack of a connection.
void record_gateway_usage_and_log(const DbPool& pool, const GatewayUsageInput& usage,
                                  const GatewayRequestLogInput& log) {
  std::lock_guard turn(traffic_writers_turn());
  auto lease = pool.acquire();
  if (!lease) return;
  base::sqlite::Connection& conn = **lease;
  RelaxedSync relaxed(conn);
  const bool begun = run_cached(conn, "BEGIN IMMEDIATE").has_value();
  // A failed statement inside the transaction does not end it: the other
  // row is still written and committed.
  (void)insert_usage(conn, usage, base::time::now_unix_seconds());
  (void)insert_log(conn, log, base::time::now_unix_seconds());
  if (begun && !run_cached(conn, "COMMIT") && conn.in_transaction()) {
    (void)run_cached(conn, "ROLLBACK");
  }
}

// Unlike the paired form this returns the insert's error. The single statement commits by itself,
// so no BEGIN is needed.
Result<void> record_gateway_usage(const DbPool& pool, const std::string& key_id,
                                  const std::string& provider_id,
                                  const std::optional<std::string>& model_id,
                                  std::int32_t request_tokens, std::int32_t response_tokens) {
  // Taken before the connection is borrowed, so waiting for the pool does not shift the recorded
  // time.
  const std::int64_t now = base::time::now_unix_seconds();
  auto lease = TRY(pool.acquire());
  RelaxedSync relaxed(*lease);
  return insert_usage(*lease, {key_id, provider_id, model_id, request_tokens, response_tokens},
                      now);
}

// Writes the log row alone, with the same timing and error handling as record_gateway_usage.
Result<void> record_gateway_request_log(const DbPool& pool, const GatewayRequestLogInput& input) {
  const std::int64_t now = base::time::now_unix_seconds();
  auto lease = TRY(pool.acquire());
  RelaxedSync relaxed(*lease);
  return insert_log(*lease, input, now);
}

Result<std::vector<GatewayRequestLogRow>> list_gateway_request_logs(const DbPool& pool,
                                                                    std::uint64_t limit,
                                                                    std::uint64_t offset) {
  flush_traffic_writers();
  // SQLite's LIMIT and OFFSET are signed: a limit beyond them means every
  // row, an offset beyond them none.
  const std::int64_t sql_limit =
      limit > static_cast<std::uint64_t>(kMaxI64) ? -1 : static_cast<std::int64_t>(limit);
  // For example, a limit of 50 stays 50 while 2^63 becomes -1; an offset of 2^63 becomes the
  // largest signed value.
  const std::int64_t sql_offset =
      offset > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(offset);
  auto lease = TRY(pool.acquire());
  const std::string sql = entity::select_all_sql<GatewayRequestLogRow>() +
                          " ORDER BY created_at DESC LIMIT ?1 OFFSET ?2";
  return entity::detail::query_rows<GatewayRequestLogRow>(
      *lease, sql, {base::sqlite::Value(sql_limit), base::sqlite::Value(sql_offset)});
}

Result<std::int64_t> clear_gateway_request_logs(const DbPool& pool) {
  // Without this flush, rows still queued would be written after the delete and reappear in the
  // cleared log.
  flush_traffic_writers();
  auto lease = TRY(pool.acquire());
  TRY(lease->run("DELETE FROM gateway_request_logs"));
  // The count belongs to the connection's latest change, so it must be read on the same lease
  // right after the delete.
  return lease->changes();
}

// The day, as UTC text, serves as the group's id: 86399 falls on 1970-01-01 and 86400 on
// 1970-01-02. Days without usage give no group, and a `since` in the middle of a day counts only
// the rest of that day.
Result<std::vector<GatewayUsageGroup>> gateway_usage_by_day(const DbPool& pool,
                                                            std::int64_t since) {
  flush_traffic_writers();
  return usage_groups(pool,
                      "SELECT date(created_at, 'unixepoch') as date, COUNT(*) as request_count, "
                      "COALESCE(SUM(request_tokens + response_tokens), 0) as token_count, "
                      "COALESCE(SUM(request_tokens), 0) as request_tokens, "
                      "COALESCE(SUM(response_tokens), 0) as response_tokens FROM gateway_usage "
                      "WHERE created_at >= ? GROUP BY date ORDER BY date ASC",
                      "date", "", since);
}

// The LEFT JOIN keeps usage whose provider no longer has a row, and COALESCE then shows the
// provider id as its name.
Result<std::vector<GatewayUsageGroup>> gateway_usage_by_provider(const DbPool& pool) {
  flush_traffic_writers();
  return usage_groups(
      pool,
      "SELECT gu.provider_id, COALESCE(p.name, gu.provider_id) as provider_name, "
      "COUNT(*) as request_count, "
      "COALESCE(SUM(gu.request_tokens + gu.response_tokens), 0) as token_count, "
      "COALESCE(SUM(gu.request_tokens), 0) as request_tokens, "
      "COALESCE(SUM(gu.response_tokens), 0) as response_tokens FROM gateway_usage gu "
      "LEFT JOIN providers p ON p.id = gu.provider_id GROUP BY gu.provider_id "
      "ORDER BY token_count DESC",
      "provider_id", "provider_name");
}

// The inner JOIN takes the name from the key's row, so usage without such a row is left out. Keys
// that have no usage do not appear either.
Result<std::vector<GatewayUsageGroup>> gateway_usage_by_key(const DbPool& pool) {
  flush_traffic_writers();
  return usage_groups(
      pool,
      "SELECT gu.key_id, gk.name as key_name, COUNT(*) as request_count, "
      "COALESCE(SUM(gu.request_tokens + gu.response_tokens), 0) as token_count, "
      "COALESCE(SUM(gu.request_tokens), 0) as request_tokens, "
      "COALESCE(SUM(gu.response_tokens), 0) as response_tokens FROM gateway_usage gu "
      "JOIN gateway_keys gk ON gk.id = gu.key_id GROUP BY gu.key_id ORDER BY token_count DESC",
      "key_id", "key_name");
}

// Two rows with request and response tokens of 10 and 5, and 3 and 2, give 2 requests, 20 tokens,
// 13 for requests and 7 for responses. With no rows, SUM is null and COALESCE turns it into 0.
Result<GatewayUsageCounts> gateway_usage_totals(const DbPool& pool,
                                                std::optional<std::int64_t> since) {
  flush_traffic_writers();
  constexpr std::string_view kTotals =
      "SELECT COUNT(*) as total_requests, "
      "COALESCE(SUM(request_tokens + response_tokens), 0) as total_tokens, "
      "COALESCE(SUM(request_tokens), 0) as request_tokens, "
      "COALESCE(SUM(response_tokens), 0) as response_tokens FROM gateway_usage";
  auto lease = TRY(pool.acquire());
  auto stmt = TRY(lease->prepare(since ? std::string(kTotals) + " WHERE created_at >= ?"
                                       : std::string(kTotals)));
  // Must match the choice of text above: only the form with WHERE has a placeholder to bind.
  if (since) TRY(stmt.bind_all(*since));
  if (!TRY(stmt.step())) return GatewayUsageCounts{};
  return read_counts(stmt, "total_requests", "total_tokens", "request_tokens", "response_tokens");
}

// Lists enabled keys with their usage since `day_start`, newest key first. The time limit sits
// inside the subquery so that keys without usage today stay in the list with zeros; in the outer
// WHERE it would drop them. Grouping before the join leaves one row per key.
Result<std::vector<ConnectedProgramRow>> list_connected_programs(const DbPool& pool,
                                                                 std::int64_t day_start) {
  flush_traffic_writers();
  auto lease = TRY(pool.acquire());
  auto stmt = TRY(lease->prepare(
      "SELECT gk.id as key_id, gk.name as key_name, gk.key_prefix, "
      "COALESCE(t.cnt, 0) as today_requests, COALESCE(t.tokens, 0) as today_tokens, "
      "COALESCE(t.request_tokens, 0) as today_request_tokens, "
      "COALESCE(t.response_tokens, 0) as today_response_tokens, "
      "gk.last_used_at as last_active_at FROM gateway_keys gk LEFT JOIN ( "
      "SELECT key_id, COUNT(*) as cnt, SUM(request_tokens + response_tokens) as tokens, "
      "SUM(request_tokens) as request_tokens, SUM(response_tokens) as response_tokens "
      "FROM gateway_usage WHERE created_at >= ? GROUP BY key_id ) t ON t.key_id = gk.id "
      "WHERE gk.enabled = 1 ORDER BY gk.created_at DESC"));
  TRY(stmt.bind_all(day_start));
  std::vector<ConnectedProgramRow> rows;
  while (TRY(stmt.step())) {
    ConnectedProgramRow row;
    row.key_id = TRY(stmt.get_text("key_id"));
    row.key_name = TRY(stmt.get_text("key_name"));
    row.key_prefix = TRY(stmt.get_text("key_prefix"));
    row.today = TRY(read_counts(stmt, "today_requests", "today_tokens", "today_request_tokens",
                                "today_response_tokens"));
    // Null for a key that has not been used, so it is read as optional, unlike the counters, which
    // COALESCE keeps from being null.
    row.last_active_at = TRY(stmt.get_optional_int64("last_active_at"));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tarsk::core
