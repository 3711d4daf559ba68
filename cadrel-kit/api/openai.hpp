#pragma once

// The engine's own client for OpenAI-style chat-completions services.
//
// The engine conversation becomes chat messages: the system blocks joined
// by blank lines as one "system" message; an assistant turn as its texts run
// together plus one tool call per tool use (arguments as compact JSON
// text); a user turn holding tool results as one "tool" message per result
// (its texts joined by "\n", everything else in the turn dropped); any
// other user turn as its texts run together. The streamed answer is read
// whole and only then parsed: text, then tool calls by ascending index
// (empty ids become "call_" + a random UUID), the finish reason in the
// Messages vocabulary, and the prompt and completion token counts. Nothing
// is sent on the run's channel. The body is held whole, so it may be at most
// kMaxChatStreamBodyBytes (the HTTP engine's cap on a whole body): past that
// the call fails as `Parse` ("response body exceeds {n} bytes").

#include <cstddef>
#include <string>
#include <string_view>

#include "cadrel-kit/api/client.hpp"
#include "cadrel-kit/api/exchange.hpp"

namespace cadrel {

inline constexpr std::size_t kMaxChatStreamBodyBytes = std::size_t{64} << 20;

std::string chat_request_body(const ModelRequest& request);

// The answer in a whole event-stream body.
ModelResponse read_chat_stream(std::string_view body);

// "stop" → "end_turn", "tool_calls" → "tool_use", "length" → "max_tokens";
// anything else unchanged.
std::string translate_finish_reason(std::string_view reason);

class ChatCompletionsClient final : public ApiClient {
 public:
  explicit ChatCompletionsClient(ApiClientConfig config) : config_(std::move(config)) {}
  bool is_openai_format() const override { return true; }
  ApiResult create_message(const ModelRequest& request, const SdkSender& events,
                           std::stop_token stop) const override;

 private:
  ApiClientConfig config_;
};

}  // namespace cadrel
