#pragma once

// One JSON-RPC request to an MCP server over HTTP with an event stream
// ("sse" servers): GET the stream, learn the message address from its
// "endpoint" event, POST initialize and read its answer from the stream,
// POST notifications/initialized, POST the request and return its answer
// from the stream. Nothing outlives the call.
//
// Every connection has a 10 s connect limit; each answer is waited for at
// most 30 s; every wait also ends at the caller's limit (TimedOut or
// Cancelled). Failures are Gateway errors with the texts in the source.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/engine.hpp"
#include "core/mcp_client/event_stream.hpp"
#include "core/mcp_client/mcp_session.hpp"
#include "core/mcp_client/notification_rate.hpp"

namespace tarsk::core::mcp {

inline constexpr std::chrono::seconds kSseConnectTimeout{10};
inline constexpr std::chrono::seconds kSseResponseTimeout{30};
inline constexpr std::string_view kSseProtocolVersion = "2024-11-05";

McpResult<Json> sse_mcp_request(std::string_view endpoint,
                                const std::optional<std::string>& headers_json, const Json& request,
                                const WaitLimit& limit);

// The next JSON-RPC response on the stream whose id equals `id`: blocks named
// "message" or unnamed with data, the data lines joined; payloads that are
// not JSON, notifications, server requests and other ids are passed over,
// and notifications past the exchange's bound are dropped unread.
McpResult<Json> read_jsonrpc_response(base::http::ResponseStream& stream, EventStreamBuffer& buffer,
                                      const Json& id, const WaitLimit& limit,
                                      NotificationRate& notifications,
                                      std::chrono::milliseconds answer_limit = kSseResponseTimeout);

// The message address that endpoint event data names for `endpoint`: an
// absolute http(s) address as it is, anything else joined directly to the
// endpoint's scheme and authority. Gateway "Invalid SSE URL: {reason}", or
// "SSE endpoint origin does not match connection origin: {origin}" for an
// address on another origin, absolute or joined (it would receive the custom
// headers).
Result<std::string> sse_message_address(std::string_view endpoint, std::string_view data);

}  // namespace tarsk::core::mcp
