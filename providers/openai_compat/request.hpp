#pragma once

// The chat-completions request of the OpenAI-style vendors: the body record
// built from a provider-neutral ChatRequest, and its compact JSON text.
//
// Key order of the body: model, messages, temperature, top_p, max_tokens,
// max_completion_tokens, stream, stream_options, tools, reasoning_effort, then
// the extra keys (the variant's thinking keys, then the request's extra_body
// without the reserved keys). Unset optional members are left out, never
// written as null.
//
//   auto body = build_openai_chat_request(OpenAiRequestVariant::Glm, request, true);
//   openai_chat_request_body(http_request, body);

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.hpp"
#include "base/json/value.hpp"
#include "core/types/chat.hpp"
#include "providers/openai_compat/thinking.hpp"

namespace tarsk::providers {

// The body keys that a request's extra_body can never set, in this order.
inline constexpr std::array<std::string_view, 10> kReservedBodyKeys = {
    "model",       "messages", "stream",     "stream_options",        "tools",
    "temperature", "top_p",    "max_tokens", "max_completion_tokens", "reasoning_effort"};

// One converted message; keys role, content, reasoning_content, tool_calls,
// tool_call_id.
struct OpenAIChatMessage {
  std::string role;
  // A string, or an array of part objects ({"type", "text"?, "image_url"?}).
  std::optional<base::json::JsonBox> content;
  std::optional<std::string> reasoning_content;
  // Written as {"id", "type", "function": {"name", "arguments"}} each.
  std::optional<std::vector<core::ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;

  bool operator==(const OpenAIChatMessage&) const = default;
};

struct OpenAIStreamOptions {
  bool include_usage = true;
  bool operator==(const OpenAIStreamOptions&) const = default;
};

struct OpenAIChatRequest {
  std::string model;
  std::vector<OpenAIChatMessage> messages;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_completion_tokens;
  bool stream = false;
  std::optional<OpenAIStreamOptions> stream_options;
  std::optional<std::vector<core::ChatTool>> tools;
  std::optional<std::string> reasoning_effort;
  // A JSON object whose members follow the fixed keys as top-level keys of
  // the body, in insertion order (a replaced value keeps its first place).
  base::json::JsonBox extra;

  bool operator==(const OpenAIChatRequest&) const = default;
};

// The body record for `variant`. The request's own `stream` is not read: the
// caller says whether the body streams. Pure.
OpenAIChatRequest build_openai_chat_request(OpenAiRequestVariant variant,
                                            const core::ChatRequest& request, bool stream);

// One message out per message in. `pass_back_reasoning` keeps the
// reasoning_content of assistant messages that carry tool calls.
std::vector<OpenAIChatMessage> convert_openai_messages(
    const std::vector<core::ChatMessage>& messages, bool pass_back_reasoning);

// Copies the entries of `extra_body` (when it is an object) into the object
// `extra`, in their order, skipping the reserved keys; an entry whose key is
// already there replaces that value in place.
void merge_extra_body(nlohmann::ordered_json& extra,
                      const std::optional<base::json::JsonBox>& extra_body);

// One part of a message's content: {"type", "text"?, "image_url"?: {"url"}}.
nlohmann::ordered_json openai_content_part_json(const core::ContentPart& part);

// {"type", "function": {"name", "description"?, "parameters"?}}.
nlohmann::ordered_json serialize_openai_tool(const core::ChatTool& tool);

// The body as a JSON value, keys in body order.
nlohmann::ordered_json openai_chat_request_json(const OpenAIChatRequest& request);
// The compact text of the body.
std::string openai_chat_request_text(const OpenAIChatRequest& request);

// Makes the compact body the request's body and adds "Content-Type:
// application/json" unless the request already names a content type.
void openai_chat_request_body(base::http::HttpRequest& http_request,
                              const OpenAIChatRequest& request);

}  // namespace tarsk::providers
