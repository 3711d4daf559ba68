#pragma once

// The gateway's general error answer: the status, content type
// "application/json" and {"error":{"message":…,"type":"api_error"}}.

#include <string_view>

#include "gateway/http_types.hpp"

namespace tarsk::gateway {

GatewayResponse gateway_api_error(int status, std::string_view message);

}  // namespace tarsk::gateway
