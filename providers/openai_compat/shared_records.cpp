/*
 * Holds the steps for reading replies that do not depend on how the reply arrived: finish reasons,
 * model lists, tool calls and errors with the key removed. Tool-call conversion trims names and
 * types with the white-space helper and leaves the choice of id to tool_call_id_or_fallback.
 * Failures come back as values of the result type.
 */
#include "providers/openai_compat/shared_records.hpp"

#include <algorithm>

#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/redact.hpp"
#include "base/result.hpp"
#include "providers/openai_compat/reply_text.hpp"

namespace tarsk::providers {

namespace {

using base::json::Json;
using base::json::ReadResult;

struct OpenAIModel {
  std::string id;
};

constexpr auto kOpenAIModelTable = base::json::record_table<OpenAIModel>(
    "OpenAIModel", {base::json::member<&OpenAIModel::id, base::json::read_string>({"id", true})});

}  // namespace

// Returns a view into the argument, so the caller's text must outlive it. Text of nothing but
// white space has to return early, because the subtraction below needs two real positions.
std::string_view trim_ascii_white_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kSpace);
  return text.substr(start, end - start + 1);
}

// Matching is exact, and unknown or empty text becomes Other instead of an error.
core::FinishReason parse_openai_finish_reason(std::string_view text) {
  using core::FinishReason;
  if (text == "stop") return FinishReason::Stop;
  if (text == "tool_calls" || text == "function_call") return FinishReason::ToolCalls;
  if (text == "length") return FinishReason::OutputLimit;
  if (text == "content_filter") return FinishReason::ContentFilter;
  return FinishReason::Other;
}

ReadResult<std::vector<std::string>> read_openai_model_list(const Json& value) {
  return base::json::read_list(value, [](const Json& element) -> ReadResult<std::string> {
    return std::move(TRY(kOpenAIModelTable.read(element)).id);
  });
}

// One entry without a function or with a blank name fails the whole conversion, and calls already
// converted are discarded. No entries give an empty list.
core::Result<std::vector<core::ToolCall>> convert_reply_tool_calls(
    const std::vector<OpenAIToolCallDelta>& entries, const std::optional<std::string>& seed,
    std::size_t start) {
  std::vector<core::ToolCall> calls;
  calls.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const OpenAIToolCallDelta& entry = entries[k];
    if (!entry.function) {
      return std::unexpected(
          core::CoreError::provider("Tool call response missing function payload"));
    }
    const std::string_view name =
        entry.function->name ? trim_ascii_white_space(*entry.function->name) : std::string_view();
    if (name.empty()) {
      return std::unexpected(core::CoreError::provider("Tool call response missing function.name"));
    }
    // Takes the larger of the entry's own index and its running place. If all indexes are 0 and
    // start is 2, the entries get 2, 3 and so on, which keeps made-up ids apart; an index of 5 at
    // place 3 stays 5.
    const std::size_t position =
        std::max<std::uint64_t>(entry.index, static_cast<std::uint64_t>(start + k));
    core::ToolCall call;
    call.id = tool_call_id_or_fallback(entry.id, seed, position);
    const std::string_view type =
        entry.type ? trim_ascii_white_space(*entry.type) : std::string_view();
    call.type = type.empty() ? "function" : std::string(type);
    call.function.name = std::string(name);
    call.function.arguments = entry.function->arguments.value_or("");
    calls.push_back(std::move(call));
  }
  return calls;
}

std::string redact_api_key(std::string_view text, std::string_view key) {
  return base::redact_secret(text, key);
}

core::CoreError redacted_error(const core::CoreError& error, std::string_view key) {
  // display() puts "Provider error: " in front of a provider error, so wrapping that text again
  // would double the prefix. Other kinds keep their display text and become provider errors.
  const bool provider = error.kind() == core::CoreError::Kind::Provider;
  return core::CoreError::provider(
      redact_api_key(provider ? error.message() : error.display(), key));
}

}  // namespace tarsk::providers
