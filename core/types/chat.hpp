#pragma once

// The provider-neutral chat records shared by chat streaming, the
// conversation store, the gateway, the agent bridge and the adapters.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/value.hpp"

namespace tarsk::core {

struct ImageUrl {
  std::string url;
  bool operator==(const ImageUrl&) const = default;
};

// One part of a multi-part message: "text" or "image_url".
struct ContentPart {
  std::string type;
  std::optional<std::string> text;
  std::optional<ImageUrl> image_url;
  bool operator==(const ContentPart&) const = default;
};

// A message's content: a plain text or a list of parts.
using ChatContent = std::variant<std::string, std::vector<ContentPart>>;

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // the raw JSON text the model produced
  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  bool operator==(const ToolCall&) const = default;
};

struct ChatToolFunction {
  std::string name;
  std::optional<std::string> description;
  std::optional<base::json::JsonBox> parameters;  // the argument schema
  bool operator==(const ChatToolFunction&) const = default;
};

struct ChatTool {
  std::string type;
  ChatToolFunction function;
  bool operator==(const ChatTool&) const = default;
};

struct ChatMessage {
  std::string role;
  ChatContent content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint32_t> max_tokens;
  bool stream = false;
  std::optional<std::vector<ChatTool>> tools;
  std::optional<std::uint32_t> thinking_budget;
  std::optional<std::string> thinking_level;
  std::optional<std::string> reasoning_profile;
  std::optional<std::string> thinking_param_style;
  std::optional<bool> use_max_completion_tokens;
  std::optional<base::json::JsonBox> extra_body;  // a JSON object, keys in order
  bool operator==(const ChatRequest&) const = default;
};

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

enum class FinishReason { Stop, ToolCalls, OutputLimit, ContentFilter, Other };

// One item of a chat stream.
struct ChatStreamChunk {
  std::optional<std::string> content;
  std::optional<std::string> thinking;
  bool done = false;
  std::optional<bool> is_final;
  std::optional<TokenUsage> usage;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<FinishReason> finish_reason;
  bool operator==(const ChatStreamChunk&) const = default;
};

// A plain text as it is; for parts, the text of every part that has one,
// joined by a single space (the empty text when none has).
std::string content_text(const ChatContent& content);

// A message of that role whose content is the one text, nothing else set.
ChatMessage text_message(std::string role, std::string text);

}  // namespace tarsk::core
