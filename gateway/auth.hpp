#pragma once

// The gateway key check of the authenticated routes.
//
// 1. The first `authorization` header; it must hold only bytes 0x20-0x7E and
//    the tab, and begin with exactly "Bearer " (capital B, one blank).
//    Otherwise the missing-header answer. A request without `authorization`
//    may send its key in the header its API family's clients send by
//    default: the first `x-goog-api-key` on the Gemini routes (/v1beta/…,
//    the GenAI SDK and Gemini CLI), the first `x-api-key` on the Anthropic
//    ones (/v1/messages, /v1/messages/count_tokens and the model list
//    /v1/models, which the Anthropic SDK and Claude Code call): the same
//    bytes are allowed and the whole value is the key. When `authorization`
//    comes, it alone counts, whatever the other header holds. Neither header
//    is looked at on any other route, and neither is sent upstream. An
//    empty `x-api-key` gets the empty-header answer.
// 2. The key is everything after those 7 bytes, verbatim (it may be empty or
//    hold blanks); an enabled key whose SHA-256 matches is looked up. No
//    match, or a database failure: the invalid-key answer.
// 3. Accepted: the key's last use is stamped by a task on the short-work pool that
//    nobody waits for and whose outcome is dropped silently; the key's
//    record is attached to the request.
// Both refusals are 401 with `content-type` "application/json" and a compact
// body {"error":{"message":…,"type":"invalid_request_error",
// "code":"invalid_api_key"}}, the message being
//   "Missing or invalid Authorization header. Expected: Bearer <api-key>"
//   "Invalid or disabled API key"
//   "Empty x-api-key header. Expected: x-api-key: <api-key>"
// A refused request reaches no handler and leaves no row.
//
// With a GatewayCache in the state, a key that passed is kept (by its
// SHA-256) until the next commit to the database, and found there without a
// database read.

#include <optional>
#include <string>
#include <variant>

#include "gateway/gateway_state.hpp"
#include "gateway/http_types.hpp"

namespace tarsk::gateway {

// The key of an accepted request, or the refusal to send.
std::variant<AuthenticatedKey, GatewayResponse> require_gateway_key(const GatewayState& state,
                                                                    const GatewayRequest& request);

// The same without any database work, for a caller that must not wait (a
// connection's I/O thread): the refusal of a malformed header, or a key the
// cache holds; none when the check needs the database.
std::optional<std::variant<AuthenticatedKey, GatewayResponse>> cached_gateway_key(
    const GatewayState& state, const GatewayRequest& request);

// Stamps the key's last use from a task nobody waits for (at most one write
// a second per key); the outcome is dropped silently.
void stamp_gateway_key_last_use(const GatewayState& state, const std::string& key_id);

GatewayResponse missing_authorization_answer();
GatewayResponse invalid_api_key_answer();
GatewayResponse empty_x_api_key_answer();

}  // namespace tarsk::gateway
