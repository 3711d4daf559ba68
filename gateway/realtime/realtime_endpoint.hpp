#pragma once

// GET /v1/realtime: the WebSocket entrance of realtime sessions. The key
// comes from the query parameter `api_key` (form-decoded, exact name), not
// from `authorization`. In order: a repeated `api_key` (400), the handshake
// checks (plain-text refusals), a missing or empty key (401), the key
// lookup (401), then the key's last use is stamped and 101 answered; the
// session starts on the connection once it is taken over, and from then on
// is no longer the server's (a stop does not end it).

#include <functional>
#include <string>
#include <string_view>

#include "gateway/gateway_state.hpp"
#include "gateway/http_types.hpp"
#include "gateway/upgrade.hpp"

namespace tarsk::gateway {

// The RFC 6455 accept value of a client's `sec-websocket-key`.
std::string websocket_accept_value(std::string_view client_key);

// What runs on an accepted connection once it is taken over.
using RealtimeSessionStarter = std::function<void(UpgradedConnection)>;

GatewayResponse handle_realtime_upgrade(const GatewayState& state, const GatewayRequest& request,
                                        RealtimeSessionStarter start_session);

}  // namespace tarsk::gateway
