/*
 * Turns a status and message into a JSON error response.
 */
#include "gateway/chat/gateway_api_error.hpp"

#include <string>

#include "base/json/text.hpp"

namespace tarsk::gateway {

GatewayResponse gateway_api_error(int status, std::string_view message) {
  // The literals leave the message unquoted, so `compact_string` must supply its quotes.
  return GatewayResponse::json(
      status,
      R"({"error":{"message":)" + base::json::compact_string(message) + R"(,"type":"api_error"}})");
}

}  // namespace tarsk::gateway
