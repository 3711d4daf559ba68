/*
 * Renders a channel message as a single line of debug text, the variant's name followed by its
 * fields in braces. The name comes from a table indexed by the variant number, and the fields from
 * a visitor with one lambda per alternative. Strings pass through the JSON writer, so quotes and
 * line breaks inside them appear escaped. A new alternative needs both a name in the table and a
 * lambda.
 */
#include "cadrel-kit/types/sdk_message.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace cadrel {

namespace {

// The order must match the alternatives of SDKMessage: index 7, for example, gives "Stage". The
// array's size follows the variant, so a surplus name does not compile, but a missing one leaves
// an empty name at the end, and a swapped pair goes unnoticed.
constexpr std::array<std::string_view, std::variant_size_v<SDKMessage>> kNames = {
    "System",
    "Assistant",
    "ToolResult",
    "Result",
    "PartialMessage",
    "CompactBoundary",
    "Status",
    "Stage",
    "TaskNotification",
    "RateLimit",
    "Progress",
    "ToolStart",
    "PermissionRequest",
    "Error",
    "ThinkingDelta",
    "TextDelta",
    "ToolOutput"};

// Writing the text as a JSON string adds the quotes and the escapes: say "hi" becomes "say
// \"hi\"".
std::string json_quoted(std::string_view text) {
  return tarsk::base::json::compact(Json(std::string(text)));
}

// The value is printed without quotes, which suits the numbers it is used for: 2 gives Some(2), an
// empty optional gives None.
template <typename T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string usage_text(const Usage& u) {
  // Doubled braces print as single ones in a format string.
  return fmt::format(
      "Usage {{ input_tokens: {}, output_tokens: {}, cache_creation_input_tokens: {}, "
      "cache_read_input_tokens: {} }}",
      u.input_tokens, u.output_tokens, u.cache_creation_input_tokens, u.cache_read_input_tokens);
}

std::string blocks_text(const std::vector<ContentBlock>& blocks) {
  // Starting from an explicit array makes an empty list print as [] and not as null.
  Json array = Json::array();
  for (const auto& block : blocks) array.push_back(content_block_json(block));
  return tarsk::base::json::compact(array);
}

// Merges the call operators of several lambdas into one overload set, from which std::visit picks
// by the type held. Without the using declaration, calls would be ambiguous between the bases.
template <class... F>
struct SdkOverloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string_view sdk_message_name(const SDKMessage& message) { return kNames[message.index()]; }

std::string debug_text(const SDKMessage& message) {
  // An alternative that no lambda accepts is a compile error, so a new message type cannot be
  // forgotten here.
  const std::string fields = std::visit(
      SdkOverloaded{
          [](const sdk::System& m) { return fmt::format("message: {}", json_quoted(m.message)); },
          [](const sdk::Assistant& m) {
            // The role is printed bare, while the content is a JSON array in the stored block
            // form.
            return fmt::format("role: {}, content: {}, usage: {}", role_name(m.message.role),
                               blocks_text(m.message.content), usage_text(m.usage));
          },
          [](const sdk::ToolResult& m) {
            // The content is a plain string here, so it is quoted whole, unlike the block array of
            // an assistant message.
            return fmt::format("tool_use_id: {}, tool_name: {}, content: {}, is_error: {}",
                               json_quoted(m.tool_use_id), json_quoted(m.tool_name),
                               json_quoted(m.content), m.is_error);
          },
          [](const sdk::Result& m) {
            // For the messages only their number is printed, which keeps a long history out of the
            // text.
            return fmt::format(
                "text: {}, usage: {}, num_turns: {}, cost_usd: {}, duration_ms: {}, messages: {}",
                json_quoted(m.text), usage_text(m.usage), m.num_turns, m.cost_usd, m.duration_ms,
                m.messages.size());
          },
          [](const sdk::PartialMessage& m) { return fmt::format("text: {}", json_quoted(m.text)); },
          [](const sdk::CompactBoundary& m) {
            return fmt::format("summary: {}", json_quoted(m.summary));
          },
          [](const sdk::Status& m) { return fmt::format("message: {}", json_quoted(m.message)); },
          [](const sdk::Stage& m) {
            // Without a retry both optionals print as None, so the fields stay in place: stage:
            // "x", retry_attempt: None, retry_wait_ms: None.
            return fmt::format("stage: {}, retry_attempt: {}, retry_wait_ms: {}",
                               json_quoted(m.stage), optional_text(m.retry_attempt),
                               optional_text(m.retry_wait_ms));
          },
          [](const sdk::TaskNotification& m) {
            return fmt::format("task_id: {}, status: {}, message: {}", json_quoted(m.task_id),
                               json_quoted(m.status), json_quoted(m.message));
          },
          [](const sdk::RateLimit& m) {
            return fmt::format("retry_after_ms: {}, message: {}", m.retry_after_ms,
                               json_quoted(m.message));
          },
          [](const sdk::Progress& m) { return fmt::format("message: {}", json_quoted(m.message)); },
          [](const sdk::ToolStart& m) {
            // The input is taken out of its box and printed as JSON without outer quotes, for
            // example input: {"a":1}.
            return fmt::format("tool_use_id: {}, tool_name: {}, input: {}",
                               json_quoted(m.tool_use_id), json_quoted(m.tool_name),
                               tarsk::base::json::compact(*m.input));
          },
          [](const sdk::PermissionRequest& m) {
            return fmt::format("tool_use_id: {}, tool_name: {}, input: {}, risk_level: {}",
                               json_quoted(m.tool_use_id), json_quoted(m.tool_name),
                               tarsk::base::json::compact(*m.input), json_quoted(m.risk_level));
          },
          [](const sdk::Error& m) { return fmt::format("message: {}", json_quoted(m.message)); },
          [](const sdk::ThinkingDelta& m) {
            return fmt::format("thinking: {}", json_quoted(m.thinking));
          },
          [](const sdk::TextDelta& m) { return fmt::format("text: {}", json_quoted(m.text)); },
          [](const sdk::ToolOutput& m) {
            return fmt::format("tool_use_id: {}, tool_name: {}, content: {}",
                               json_quoted(m.tool_use_id), json_quoted(m.tool_name),
                               json_quoted(m.content));
          },
      },
      message);
  // The outer braces are literal, so a status holding x gives Status { message: "x" }.
  return fmt::format("{} {{ {} }}", sdk_message_name(message), fields);
}

}  // namespace cadrel
