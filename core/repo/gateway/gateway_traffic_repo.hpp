#pragma once

// The gateway's traffic tables: the usage row and the request log row it
// writes per served request (`gateway_usage`, `gateway_request_logs`), and
// the read-only figures the gateway pages show from them.
//
// The writers are one statement each, outside any transaction; the usage
// row's id is left to the database. Every figure counts UTC days.

#include <cstdint>
#include <optional>
#include <string>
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
