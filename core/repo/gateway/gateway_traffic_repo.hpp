#pragma once

// The gateway's traffic tables: the usage row and the request log row it
// writes per served request (`gateway_usage`, `gateway_request_logs`), and
// the read-only figures the gateway pages show from them.
//
// The writers are one statement each, outside any transaction; the usage
// row's id is left to the database. Every figure counts UTC days.
//
// The gateway writes its rows through a GatewayTrafficWriter, off the
// answers' path. The readers here (the log page, the usage figures, the
// connected programs) and the clearing of the log first wait for the rows
// every live writer holds, so that they see the rows of every request
// answered before they were called.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "core/entity/gateway_request_logs.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// Inserts one `gateway_usage` row stamped now.
Result<void> record_gateway_usage(const DbPool& pool, const std::string& key_id,
                                  const std::string& provider_id,
                                  const std::optional<std::string>& model_id,
                                  std::int32_t request_tokens, std::int32_t response_tokens);

struct GatewayRequestLogInput {
  std::string key_id;
  std::string key_name;
  std::string method;
  std::string path;
  std::optional<std::string> model;
  std::optional<std::string> provider_id;
  std::int32_t status_code = 0;
  std::int32_t duration_ms = 0;
  std::int32_t request_tokens = 0;
  std::int32_t response_tokens = 0;
  std::optional<std::string> error_message;
};

// Inserts one `gateway_request_logs` row with a new UUID, stamped now.
Result<void> record_gateway_request_log(const DbPool& pool, const GatewayRequestLogInput& input);

struct GatewayUsageInput {
  std::string key_id;
  std::string provider_id;
  std::optional<std::string> model_id;
  std::int32_t request_tokens = 0;
  std::int32_t response_tokens = 0;
};

// A served request's usage row, then its log row, committed together (one
// sync of the log instead of two). Each insert is tried whatever became of
// the other; a row the database refuses is left out and the other kept.
void record_gateway_usage_and_log(const DbPool& pool, const GatewayUsageInput& usage,
                                  const GatewayRequestLogInput& log);

// The gateway's writer of traffic rows: a served request's rows are handed
// over at once (the caller never waits for the database) and written by the
// writer's own thread, as many as wait in one transaction. Each row keeps
// the time it was handed over. While rows keep coming the writer looks for
// them every few milliseconds instead of being woken by each (a request
// then pays no wake-up of another thread); after a quiet second it sleeps
// until the next row. Rows are never dropped: `flush` and the destructor
// write everything handed over before them (the destructor then joins the
// thread); a row the database refuses is logged and left out, as
// record_gateway_usage_and_log leaves it out.
class GatewayTrafficWriter {
 public:
  explicit GatewayTrafficWriter(DbPool pool);
  ~GatewayTrafficWriter();
  GatewayTrafficWriter(const GatewayTrafficWriter&) = delete;
  GatewayTrafficWriter& operator=(const GatewayTrafficWriter&) = delete;

  // One request's rows: its usage row (when it has one) and its log row.
  void record(std::optional<GatewayUsageInput> usage, GatewayRequestLogInput log);
  // Waits until every row handed over before the call is written; false
  // when the deadline passed first.
  bool flush(std::chrono::steady_clock::time_point deadline);

 private:
  struct Pending {
    std::optional<GatewayUsageInput> usage;
    GatewayRequestLogInput log;
    std::int64_t at = 0;
  };
  void run();
  void write(std::deque<Pending>& batch);

  // How long rows wait for those that follow them; how many wake the
  // writer at once; how long without rows puts it to sleep.
  static constexpr std::chrono::milliseconds kGather{5};
  static constexpr std::size_t kBatchRows = 256;
  static constexpr std::chrono::seconds kQuiet{1};

  DbPool pool_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Pending> queue_;
  std::uint64_t handed_ = 0;         // rows handed over so far
  std::uint64_t written_count_ = 0;  // of those, written (or refused)
  bool stopping_ = false;
  bool idle_ = false;          // the writer sleeps until woken
  bool flush_wanted_ = false;  // a flush waits
  std::chrono::steady_clock::time_point last_batch_{};
  std::thread thread_;
};

// A page of log rows, newest `created_at` first (no further order).
Result<std::vector<GatewayRequestLogRow>> list_gateway_request_logs(const DbPool& pool,
                                                                    std::uint64_t limit,
                                                                    std::uint64_t offset);
// Deletes every log row; how many went.
Result<std::int64_t> clear_gateway_request_logs(const DbPool& pool);

// The four counters of a group of usage rows.
struct GatewayUsageCounts {
  std::int64_t requests = 0;
  std::int64_t tokens = 0;  // request plus response tokens
  std::int64_t request_tokens = 0;
  std::int64_t response_tokens = 0;
};

struct GatewayUsageGroup {
  std::string id;    // the UTC date (YYYY-MM-DD), provider id or key id
  std::string name;  // provider or key name (the id for a deleted provider); "" for days
  GatewayUsageCounts counts;
};

// Usage rows at or after `since` (Unix seconds) by UTC date, oldest first.
Result<std::vector<GatewayUsageGroup>> gateway_usage_by_day(const DbPool& pool, std::int64_t since);
// All usage by provider / by existing key, most tokens first.
Result<std::vector<GatewayUsageGroup>> gateway_usage_by_provider(const DbPool& pool);
Result<std::vector<GatewayUsageGroup>> gateway_usage_by_key(const DbPool& pool);
// All usage, or the usage at or after `since`.
Result<GatewayUsageCounts> gateway_usage_totals(const DbPool& pool,
                                                std::optional<std::int64_t> since);

struct ConnectedProgramRow {
  std::string key_id;
  std::string key_name;
  std::string key_prefix;
  GatewayUsageCounts today;
  std::optional<std::int64_t> last_active_at;
};

// Every enabled gateway key, newest first, with its usage at or after
// `day_start`.
Result<std::vector<ConnectedProgramRow>> list_connected_programs(const DbPool& pool,
                                                                 std::int64_t day_start);

}  // namespace tarsk::core
