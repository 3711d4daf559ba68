#pragma once

// Keeping a run's history within the model's budget, and the message list a
// request carries.
//
// Before each model call the loop estimates the history in tokens; when the
// estimate is over the model's budget it cuts every tool-result text longer
// than kToolResultTextLimit bytes for good (the cut history replaces the
// run's history). Nothing else is summarised or dropped: a history that is
// still too large is sent as it is.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cadrel-kit/types/messages.hpp"

namespace cadrel {

inline constexpr std::size_t kToolResultTextLimit = 50000;
inline constexpr std::string_view kTruncatedMarker = "... (truncated)";
inline constexpr std::string_view kContinuingConversation = "(continuing conversation)";

// The budget in estimated tokens: 987000 for names containing both "opus"
// and "1m"; 187000 for "opus", "sonnet" or "haiku"; 115000 for names
// starting with "gpt-4o" or "deepseek"; 187000 otherwise.
std::uint64_t compaction_token_budget(std::string_view model);

// Sum over the messages of ceil(L × 0.25) + 4, L being the byte length of
// the message's block list as JSON (messages_to_api_json); a message that
// cannot be written counts 4.
std::uint64_t estimate_history_tokens(const std::vector<ApiMessage>& history);

// Cuts every text item of every tool-result block longer than the limit to
// its first kToolResultTextLimit bytes (less when that would split a
// character) followed by kTruncatedMarker. True when anything was cut.
bool truncate_tool_results(std::vector<ApiMessage>& history);

// The estimate, and the cut when the estimate is over the model's budget
// (equal is not over). True when the history was cut.
bool compact_history_if_needed(std::vector<ApiMessage>& history, std::string_view model);

// Consecutive messages of one role merged into one (blocks in order); a
// list that does not start with a user message gets a user message
// "(continuing conversation)" in front. Empty in, empty out.
std::vector<ApiMessage> build_request_messages(const std::vector<ApiMessage>& history);

}  // namespace cadrel
