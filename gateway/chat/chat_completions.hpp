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
#include "gateway/gateway_state.hpp"
#include "gateway/http_types.hpp"
#include "providers/adapter.hpp"

namespace tarsk::gateway {

// The route's handler: extraction (request_extraction.hpp), then the call.
// Runs on the short-work pool, or on the connection's I/O thread
// (GatewayRequest::on_io_thread), and answers later: the body is read without
// waiting, the database is read on the pool unless the state's cache holds
// what the call needs (a body over 64 KiB is parsed on the pool, too), and
// the provider is called on the HTTP engine's push face. A whole reply whose
// rows go to the state's traffic writer is answered on the engine thread.
void chat_completions_route(const GatewayState& state, GatewayRequest request, Responder responder);

// The call for a request already read. A whole answer comes once the
// provider's reply is in and its rows are written or handed to the writer;
// a stream is answered at once (with
// failover: once its first item is in, so that a stream can fail over too)
// and relayed by chat_stream_relay.hpp. A client that goes before its answer
// cancels the provider call: a whole answer's call then leaves a log row
// (502, "The client went away").
// `may_block`: called on the pool, where the database may be read; else
// what needs it is handed to the pool. `engine`: the one the provider calls
// go through (the connection's, GatewayRequest::engine); null: the shared
// one.
void handle_chat_completions(const GatewayState& state, const AuthenticatedKey& key,
                             core::ChatRequest request, std::stop_token client_gone,
                             Responder responder, bool may_block = true,
                             base::http::HttpEngine* engine = nullptr);

// Whether an error text allows moving on to the next upstream: it holds,
// lower-cased, one of the retry markers ("429", "timeout", "connection",
// "empty reply from server", ...).
bool is_retryable_upstream_error(std::string_view text);

// The whole answer's body for an adapter answer: no `created`; the
// provider's tool calls, when it sent any, with finish_reason "tool_calls".
std::string chat_completion_body(const providers::ChatResponse& answer);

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
