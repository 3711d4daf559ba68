#pragma once

// Small records and conversions the OpenAI-style adapters share: the trim of
// ids and event data, the finish reason of a choice, the entries of a model
// list, the tool calls of a whole reply message, and the removal of an API
// key from error texts.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "core/error.hpp"
#include "core/types/chat.hpp"
#include "providers/openai_compat/reply_records.hpp"

namespace tarsk::providers {

// The text without the ASCII white space (space, \t, \n, \r, \f, \v) at its
// ends.
std::string_view trim_ascii_white_space(std::string_view text);

// "stop" Stop; "tool_calls" and "function_call" ToolCalls; "length"
// OutputLimit; "content_filter" ContentFilter; anything else (exact,
// case-sensitive) Other.
core::FinishReason parse_openai_finish_reason(std::string_view text);

// A JSON array of `OpenAIModel` entries ({"id": text, …}; other keys
// skipped): the ids in order. An entry without a text id fails the list.
base::json::ReadResult<std::vector<std::string>> read_openai_model_list(
    const nlohmann::ordered_json& value);

// The tool calls of a whole reply message, in order. Entry k (counting from
// `start`) needs a function with a non-blank name ("Tool call response
// missing function payload", "Tool call response missing function.name");
// its id is the trimmed id, else one made from `seed` and the larger of its
// index and k; its type the trimmed type or "function"; its arguments as
// sent or empty. The first failure fails the whole list.
core::Result<std::vector<core::ToolCall>> convert_reply_tool_calls(
    const std::vector<OpenAIToolCallDelta>& entries, const std::optional<std::string>& seed,
    std::size_t start = 0);

// Every occurrence of `key` replaced by "[REDACTED]", left to right; an
// empty key changes nothing.
std::string redact_api_key(std::string_view text, std::string_view key);

// A Provider error with the key redacted: a Provider error's own text, or
// the display text of an error of another kind ("Database error: …"), so
// the prefix is never shown twice.
core::CoreError redacted_error(const core::CoreError& error, std::string_view key);

// A result with its error, if any, replaced by redacted_error.
template <typename T>
core::Result<T> redacted_error_text(core::Result<T> result, std::string_view key) {
  if (result) return result;
  return std::unexpected(redacted_error(result.error(), key));
}

}  // namespace tarsk::providers
