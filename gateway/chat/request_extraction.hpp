#pragma once

// What the API routes take out of a request before their handlers run, and
// the plain-text answers when it cannot be taken.
//
// Chat completions, in this order (the body is read only after the content
// type passed):
//   415 "Expected request with `Content-Type: application/json`" unless the
//       first content-type is application/json or application/…+json
//       (parameters and case ignored);
//   413 "Failed to buffer the request body: length limit exceeded" beyond
//       2,097,152 bytes; 400 "Failed to buffer the request body: …" when it
//       cannot be read;
//   400 "Failed to parse the request body as JSON: …" (syntax);
//   422 "Failed to deserialize the JSON body into the target type: " +
//       "path: " (when there is one) + the reader's message (data).
//
// The Gemini model action (one path segment, percent-decoded): the model
// before its last ":", one of three operations after it; anything else is
// the JSON 404 "Unsupported Gemini native operation"; a segment that does
// not decode to UTF-8 is 400 "Invalid URL: Invalid UTF-8 in `model_action`".

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/types/chat.hpp"
#include "gateway/http_types.hpp"

namespace tarsk::gateway {

inline constexpr std::size_t kChatBodyLimit = 2'097'152;

// Whether a content-type value names JSON as the chat route takes it.
bool is_json_content_type(std::optional<std::string_view> content_type);

using ChatExtraction = std::variant<core::ChatRequest, GatewayResponse>;

// The 415 refusal; none when the content type passes.
std::optional<GatewayResponse> refuse_chat_content_type(const GatewayRequest& request);
// The body as read (`read_all_async` with kChatBodyLimit, once the content
// type passed), turned into the request or its rejection.
ChatExtraction chat_request_from_body(BodyRead body);
// The kinds of native call, in this order.
enum class NativeOperation {
  Responses,
  AnthropicMessages,
  AnthropicCountTokens,
  GeminiListModels,
  GeminiGenerateContent,
  GeminiStreamGenerateContent,
  GeminiCountTokens,
};

struct GeminiModelAction {
  std::string model;
  NativeOperation operation = NativeOperation::GeminiGenerateContent;
};

// `segment` as it stands in the path (not yet percent-decoded).
std::variant<GeminiModelAction, GatewayResponse> parse_gemini_model_action(
    std::string_view segment);

}  // namespace tarsk::gateway
