/*
 * Gathers a conversation's figures with one aggregate query and renders them as JSON. The column
 * aliases in the SQL tie the two halves together: the getters look values up by these names, so an
 * alias and its getter must change together. The token total is the one figure added up in C++ and
 * not in the query.
 */
#include "core/repo/conversation/conversation_stats.hpp"

#include <nlohmann/json.hpp>

#include "base/json/value.hpp"
#include "base/result.hpp"

namespace tarsk::core {
namespace {

// AVG leaves NULLs out, so each CASE without ELSE keeps only the rows that
// qualify, and AVG always yields a float (or NULL when none qualifies).
constexpr const char* kStatsSql =
    "SELECT COUNT(*) AS total_messages, "
    "COALESCE(SUM(CASE WHEN role = 'user' THEN 1 ELSE 0 END), 0) AS total_user_messages, "
    "COALESCE(SUM(CASE WHEN role = 'assistant' THEN 1 ELSE 0 END), 0) "
    "AS total_assistant_messages, "
    "COALESCE(SUM(prompt_tokens), 0) AS total_prompt_tokens, "
    "COALESCE(SUM(completion_tokens), 0) AS total_completion_tokens, "
    "AVG(CASE WHEN tokens_per_second IS NOT NULL AND tokens_per_second > 0 "
    "THEN tokens_per_second END) AS avg_tokens_per_second, "
    "AVG(first_token_latency_ms) AS avg_first_token_latency_ms, "
    "AVG(CASE WHEN first_token_latency_ms IS NOT NULL AND tokens_per_second IS NOT NULL "
    "AND tokens_per_second > 0 AND completion_tokens IS NOT NULL AND completion_tokens > 0 "
    "THEN first_token_latency_ms + (completion_tokens * 1000.0 / tokens_per_second) END) "
    "AS avg_response_time_ms "
    "FROM messages WHERE conversation_id = ? AND is_active = 1";

}  // namespace

Result<ConversationStats> get_conversation_stats(base::sqlite::Connection& conn,
                                                 std::string_view conversation_id) {
  auto stmt = TRY(conn.prepare(kStatsSql));
  TRY(stmt.bind(1, conversation_id));
  // An aggregate without GROUP BY yields exactly one row even when no message matches, so the
  // step's answer needs no check. In that case SUM gives NULL, which COALESCE turns into the 0
  // that the integer getters read.
  TRY(stmt.step());
  ConversationStats stats;
  stats.total_messages = TRY(stmt.get_int64("total_messages"));
  stats.total_user_messages = TRY(stmt.get_int64("total_user_messages"));
  stats.total_assistant_messages = TRY(stmt.get_int64("total_assistant_messages"));
  stats.total_prompt_tokens = TRY(stmt.get_int64("total_prompt_tokens"));
  stats.total_completion_tokens = TRY(stmt.get_int64("total_completion_tokens"));
  // The means have no COALESCE: NULL has to stay apart from a real 0, and so they are read as
  // optionals.
  stats.avg_tokens_per_second = TRY(stmt.get_optional_double("avg_tokens_per_second"));
  stats.avg_first_token_latency_ms = TRY(stmt.get_optional_double("avg_first_token_latency_ms"));
  // A reply with 200 ms latency and 50 completion tokens at 25 tokens per second counts as 200 +
  // 50 * 1000 / 25 = 2200 ms. The rows behind this mean can be fewer than those behind the other
  // two, so it can't be worked out from them.
  stats.avg_response_time_ms = TRY(stmt.get_optional_double("avg_response_time_ms"));
  stats.total_tokens = stats.total_prompt_tokens + stats.total_completion_tokens;
  return stats;
}

nlohmann::ordered_json conversation_stats_to_json(const ConversationStats& stats) {
  using base::json::optional_json;
  // An ordered object keeps keys as inserted; the order of the assignments below is the order in
  // the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total_messages"] = stats.total_messages;
  out["total_user_messages"] = stats.total_user_messages;
  out["total_assistant_messages"] = stats.total_assistant_messages;
  out["total_prompt_tokens"] = stats.total_prompt_tokens;
  out["total_completion_tokens"] = stats.total_completion_tokens;
  out["total_tokens"] = stats.total_tokens;
  out["avg_tokens_per_second"] = optional_json(stats.avg_tokens_per_second);
  out["avg_first_token_latency_ms"] = optional_json(stats.avg_first_token_latency_ms);
  out["avg_response_time_ms"] = optional_json(stats.avg_response_time_ms);
  return out;
}

}  // namespace tarsk::core
