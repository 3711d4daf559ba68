#pragma once

// The figures of one conversation: its active messages by role, the tokens
// they spent, and the means of the speed and latency figures stored on
// replies. One aggregate statement over the active rows.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core {

struct ConversationStats {
  std::int64_t total_messages = 0;  // every role
  std::int64_t total_user_messages = 0;
  std::int64_t total_assistant_messages = 0;
  std::int64_t total_prompt_tokens = 0;      // NULLs left out
  std::int64_t total_completion_tokens = 0;  // NULLs left out
  std::int64_t total_tokens = 0;             // the two totals added
  // Means over the rows that qualify, none when no row does:
  //   tokens per second: set and above 0;
  //   first-token latency: set;
  //   response time, estimated as latency + completion_tokens * 1000 /
  //   tokens_per_second: latency set, speed above 0, completion tokens
  //   above 0.
  std::optional<double> avg_tokens_per_second;
  std::optional<double> avg_first_token_latency_ms;
  std::optional<double> avg_response_time_ms;
  bool operator==(const ConversationStats&) const = default;
};

// An unknown conversation gives zeros and no means. Database errors.
Result<ConversationStats> get_conversation_stats(base::sqlite::Connection& conn,
                                                 std::string_view conversation_id);

// The nine figures under their field names, in field order; means as
// floating-point numbers or null.
nlohmann::ordered_json conversation_stats_to_json(const ConversationStats& stats);

}  // namespace tarsk::core
