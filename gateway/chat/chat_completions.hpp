#pragma once

// POST /v1/chat/completions: the upstreams of the requested model, the
// provider's own key per attempt, the adapter's answer whole or streamed,
// failover between upstreams while auto routing is on, and the usage and
// request-log rows.
//
// Only providers of the chat-completions family serve it (openai, deepseek,
// xai, glm, siliconflow, custom); the others get no slug here. Failover is
// allowed for an unpinned model with two or more targets under auto routing:
// a failed attempt whose lower-cased error text holds a retry marker
// ("429", "timeout", "connection", "rate limit", …) moves on; with a stream
// the first item is awaited first, so that a stream can fail over too.
// Every text answered or stored has the provider's key texts blanked out.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/types/chat.hpp"
#include "gateway/body_channel.hpp"
#include "gateway/gateway_state.hpp"
#include "gateway/http_types.hpp"
#include "providers/adapter.hpp"
#include "providers/chunk_stream.hpp"

namespace tarsk::gateway {

// The route's handler: extraction (request_extraction.hpp), then the call.
GatewayResponse chat_completions_route(const GatewayState& state, GatewayRequest& request);

GatewayResponse handle_chat_completions(const GatewayState& state, const AuthenticatedKey& key,
                                        core::ChatRequest request, std::stop_token client_gone);

// Whether an error text allows moving on to the next upstream: it holds,
// lower-cased, one of the retry markers ("429", "timeout", "connection",
// "empty reply from server", ...).
bool is_retryable_upstream_error(std::string_view text);

// The whole answer's body for an adapter answer: no `created`; the
// provider's tool calls, when it sent any, with finish_reason "tool_calls".
std::string chat_completion_body(const providers::ChatResponse& answer);

// What a stream's relay owns.
struct ChatStreamRelay {
  providers::ChunkStream stream;
  std::optional<providers::ChunkItem> first;  // an item already taken from it
  BodySender sender;
  core::DbPool db;
  std::string key_id;
  std::string key_name;
  std::string provider_id;
  std::string model_id;
  std::chrono::steady_clock::time_point start;
  std::vector<std::string> secrets;  // blanked out of error texts
};

// Relays the stream into the sender as server-sent events, writes the usage
// row then the log row, and closes the sender. Blocks until done.
void run_chat_stream_relay(ChatStreamRelay relay, std::stop_token stop);

// The events' payloads. The first chunk of a stream (`first`) carries
// "role":"assistant" first in its delta, as the OpenAI API sends it: the
// SDKs' stream helpers build the message from the deltas and refuse one
// without a role.
std::string stream_content_payload(std::string_view model_id, const core::ChatStreamChunk& chunk,
                                   bool first = false);
std::string stream_final_payload(std::string_view model_id, std::string_view finish_reason,
                                 const core::TokenUsage& usage, bool first = false);
std::string stream_error_payload(std::string_view message);

// Whole milliseconds since `start`, as a log row stores them.
std::int32_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace tarsk::gateway
