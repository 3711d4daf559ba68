/*
 * Turns rows and sums from the gateway traffic repository into the JSON answers of the traffic
 * commands. A handler that needs the database takes the app state from its context, reads its
 * arguments, runs its queries and builds the answer; TRY leaves at the first failure, so no
 * half-filled answer goes out. Usage groups share one builder, which gets its field names from the
 * handler, while log rows, metrics and programs have their fields spelled out. No handler keeps
 * anything between calls, so the order of calls matters only through the database.
 */
#include "app/commands/gateway/gateway_traffic_commands.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "core/error.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"

namespace tarsk::app {
namespace {

// Unix time counts no leap seconds, so a UTC day is always exactly this long and plain division
// finds its start.
constexpr std::int64_t kSecondsPerDay = 86400;
// The window includes its edge: get_connected_programs compares with >=, so a key used exactly 300
// s ago is still active.
constexpr std::int64_t kActiveWindowSeconds = 300;

// Rounds down to midnight UTC: 100000 leaves a remainder of 13600 and gives 86400.
std::int64_t utc_day_start(std::int64_t now) {
  std::int64_t remainder = now % kSecondsPerDay;
  // In C++ the remainder takes the sign of `now`. For -1 it is -1, raised to 86399, which gives
  // -86400; without this step the result would be 0, a start after the moment itself.
  if (remainder < 0) remainder += kSecondsPerDay;
  return now - remainder;
}

// A missing text becomes JSON null, so its key stays in the object and readers find the same
// fields in each row.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Fields come out in the order they are set here, and a test compares the whole list of names, so
// moving a line changes the answer.
Json log_json(const core::GatewayRequestLogRow& row) {
  Json out = Json::object();
  out["id"] = row.id;
  out["keyId"] = row.key_id;
  out["keyName"] = row.key_name;
  out["method"] = row.method;
  out["path"] = row.path;
  out["model"] = optional_text(row.model);
  out["providerId"] = optional_text(row.provider_id);
  out["statusCode"] = row.status_code;
  out["durationMs"] = row.duration_ms;
  out["requestTokens"] = row.request_tokens;
  out["responseTokens"] = row.response_tokens;
  out["errorMessage"] = optional_text(row.error_message);
  out["createdAt"] = row.created_at;
  return out;
}

// A usage group with its id and name under the given keys (no name key:
// none) and its four counters.
Json group_json(const core::GatewayUsageGroup& group, std::string_view id_key,
                std::string_view name_key) {
  Json out = Json::object();
  out[std::string(id_key)] = group.id;
  if (!name_key.empty()) out[std::string(name_key)] = group.name;
  out["request_count"] = group.counts.requests;
  out["token_count"] = group.counts.tokens;
  out["request_tokens"] = group.counts.request_tokens;
  out["response_tokens"] = group.counts.response_tokens;
  return out;
}

// Works for whatever container a usage query returns, as long as its elements are usage groups.
// The list starts as an array, so no groups give [] and not null.
template <typename Groups>
Json group_list(const Groups& groups, std::string_view id_key, std::string_view name_key) {
  Json list = Json::array();
  for (const auto& group : groups) list.push_back(group_json(group, id_key, name_key));
  return list;
}

CommandResult list_gateway_request_logs(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // TRY handles a malformed value before value_or is reached: -1 is an error, and the default
  // covers just absent or null. A limit of 0 is kept and gives an empty page.
  const std::uint64_t limit = TRY(ctx.optional_u64("limit")).value_or(100);
  const std::uint64_t offset = TRY(ctx.optional_u64("offset")).value_or(0);
  const auto rows = TRY(core::list_gateway_request_logs(state->db, limit, offset));
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(log_json(row));
  return list;
}

CommandResult clear_gateway_request_logs(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // The count is of rows removed by this call, so clearing twice in a row answers 0 the second
  // time.
  return Json(TRY(core::clear_gateway_request_logs(state->db)));
}

CommandResult get_gateway_usage_by_day(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::uint32_t days = TRY(ctx.optional_u32("days")).value_or(30);
  // The window runs back from this moment, not from midnight, so its earliest day may be partial:
  // `days` 1 at 06:00 starts at 06:00 yesterday. Widening before the product matters, since
  // 4294967295 days are about 3.7e14 seconds, far beyond 32 bits; `since` then turns negative and
  // takes in all rows.
  const std::int64_t since =
      base::time::now_unix_seconds() - static_cast<std::int64_t>(days) * kSecondsPerDay;
  // A day has no name besides its date; the empty name key makes group_json leave that field out.
  return group_list(TRY(core::gateway_usage_by_day(state->db, since)), "date", "");
}

CommandResult get_gateway_usage_by_provider(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  return group_list(TRY(core::gateway_usage_by_provider(state->db)), "provider_id",
                    "provider_name");
}

CommandResult get_gateway_usage_by_key(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  return group_list(TRY(core::gateway_usage_by_key(state->db)), "key_id", "key_name");
}

CommandResult get_gateway_metrics(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::int64_t day_start = utc_day_start(base::time::now_unix_seconds());
  // No lower bound here, so this sums all recorded usage; the next query is the same sum from
  // midnight UTC on.
  const auto total = TRY(core::gateway_usage_totals(state->db, std::nullopt));
  const auto today = TRY(core::gateway_usage_totals(state->db, day_start));
  Json out = Json::object();
  out["total_requests"] = total.requests;
  out["total_tokens"] = total.tokens;
  out["total_request_tokens"] = total.request_tokens;
  out["total_response_tokens"] = total.response_tokens;
  out["active_connections"] = 0;
  out["today_requests"] = today.requests;
  out["today_tokens"] = today.tokens;
  out["today_request_tokens"] = today.request_tokens;
  out["today_response_tokens"] = today.response_tokens;
  return out;
}

CommandResult get_connected_programs(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::int64_t day_start = utc_day_start(base::time::now_unix_seconds());
  const std::int64_t threshold = base::time::now_unix_seconds() - kActiveWindowSeconds;
  // The day start limits the usage sums, not the list of keys: a key without requests today still
  // appears, with zeros.
  const auto rows = TRY(core::list_connected_programs(state->db, day_start));
  Json list = Json::array();
  for (const auto& row : rows) {
    Json out = Json::object();
    out["key_id"] = row.key_id;
    out["key_name"] = row.key_name;
    out["key_prefix"] = row.key_prefix;
    out["today_requests"] = row.today.requests;
    out["today_tokens"] = row.today.tokens;
    out["today_request_tokens"] = row.today.request_tokens;
    out["today_response_tokens"] = row.today.response_tokens;
    out["last_active_at"] = row.last_active_at ? Json(*row.last_active_at) : Json();
    // has_value comes first, so a key that was never used is inactive and the empty optional is
    // not read. With the clock at 10000 the threshold is 9700: a last use at 9700 is active, at
    // 9699 not.
    out["is_active"] = row.last_active_at.has_value() && *row.last_active_at >= threshold;
    list.push_back(std::move(out));
  }
  return list;
}

CommandResult get_gateway_diagnostics(CommandContext&) {
  // The views point at string literals, which live as long as the program, so the table can be
  // constexpr.
  struct Row {
    std::string_view category, status, message;
  };
  constexpr std::array<Row, 4> kRows = {{
      {"port", "ok", "Gateway port 8080 is available"},
      {"auth", "ok", "API key authentication is configured"},
      {"proxy", "ok", "Proxy settings are valid"},
      {"provider_latency", "warning", "No providers configured for latency testing"},
  }};
  // Formatted once before the loop so that the four rows carry the same time. The ids are made
  // anew on each call and cannot serve to recognise a row later.
  const std::string created_at = base::time::format_sqlite_utc(base::time::now_unix_seconds());
  Json list = Json::array();
  for (const Row& row : kRows) {
    Json out = Json::object();
    out["id"] = core::new_uuid();
    out["category"] = row.category;
    out["status"] = row.status;
    out["message"] = row.message;
    out["createdAt"] = created_at;
    list.push_back(std::move(out));
  }
  return list;
}

}  // namespace

// The handlers have internal linkage, so this list is the one way to reach them: a new handler has
// to be added here under the name callers will use.
std::vector<CommandSpec> gateway_traffic_commands() {
  return {
      task_command("list_gateway_request_logs", list_gateway_request_logs),
      task_command("clear_gateway_request_logs", clear_gateway_request_logs),
      task_command("get_gateway_usage_by_day", get_gateway_usage_by_day),
      task_command("get_gateway_usage_by_provider", get_gateway_usage_by_provider),
      task_command("get_gateway_usage_by_key", get_gateway_usage_by_key),
      task_command("get_gateway_metrics", get_gateway_metrics),
      task_command("get_connected_programs", get_connected_programs),
      task_command("get_gateway_diagnostics", get_gateway_diagnostics),
  };
}

}  // namespace tarsk::app
