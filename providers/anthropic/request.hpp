#pragma once

// The request side of the Anthropic Messages API: chat messages become the
// `messages` list and a separate `system` text, a chat request becomes the
// `AnthropicRequest` record (token limit, sampling, tools, thinking), and the
// record becomes a POST to "{base}/messages" with the service's headers.
//
//   auto converted = anthropic_convert_messages(request.messages);
//   AnthropicRequest body = build_anthropic_request(request, std::move(converted.system),
//                                                   std::move(converted.messages), true);
//   auto http = anthropic_messages_request(anthropic_messages_url(ctx), ctx.api_key, body,
//                                          ctx.custom_headers, /*stream=*/true);

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.hpp"
#include "core/types/chat.hpp"
#include "providers/adapter.hpp"
#include "providers/anthropic/request_body.hpp"

namespace tarsk::providers {

// The service's public API base, used when the provider sets none.
inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com/v1";
// Sent as "anthropic-version" with every request.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

struct AnthropicConversation {
  // The text of the last system message whose content is plain text.
  std::optional<std::string> system;
  std::vector<AnthropicMessage> messages;
  bool operator==(const AnthropicConversation&) const = default;
};

// Message by message, in order, nothing merged:
// - "system" with plain text sets the system text (the last one wins); a
//   system message given as parts is dropped;
// - "assistant" with a tool-call list (even an empty one): a text block when
//   the message has text, then one "tool_use" block per call whose `input`
//   is the arguments parsed as JSON, or {} when they do not parse;
// - "tool": a "user" message with one "tool_result" block;
// - any other role as it stands: plain text as a string, parts as text and
//   image blocks (a base64 data URL inline, any other URL by address, a
//   part with neither an empty text block).
// Reasoning content is never sent.
AnthropicConversation anthropic_convert_messages(const std::vector<core::ChatMessage>& messages);

// The request record. Thinking is chosen by the model id (adaptive when the
// lower-cased id contains "4.6", "4-6", "4.7" or "4-7", budget tokens
// otherwise) unless the request names its own style; while thinking is on,
// temperature and top_p are left out and max_tokens defaults to 16000
// (otherwise 4096). A tools list, even an empty one, is always written.
AnthropicRequest build_anthropic_request(const core::ChatRequest& request,
                                         std::optional<std::string> system,
                                         std::vector<AnthropicMessage> messages,
                                         std::optional<bool> stream);

// The context's base URL, else kAnthropicDefaultBaseUrl.
std::string anthropic_base_url(const ProviderRequestContext& ctx);
// join_endpoint_url of that base, the context's api_path and "/messages".
std::string anthropic_messages_url(const ProviderRequestContext& ctx);

// The POST of a Messages request. Headers in order: "x-api-key",
// "anthropic-version", "content-type", the custom headers and the default
// User-Agent, and for streams "Accept-Encoding: identity". No Authorization
// header and no "anthropic-beta".
base::http::HttpRequest anthropic_messages_request(std::string url, std::string_view api_key,
                                                   const AnthropicRequest& body,
                                                   const std::optional<CustomHeaders>& headers,
                                                   bool stream);

}  // namespace tarsk::providers
