#pragma once

// The gateway's general error answer: the status, content type
// "application/json" and {"error":{"message":…,"type":"api_error"}}.

#include <string_view>

#include "gateway/http_types.hpp"

namespace tarsk::gateway {

GatewayResponse gateway_api_error(int status, std::string_view message);

// The error text of a request's log row when its client went before its
// answer ended, on every route: a whole answer not yet given (502, the
// provider call given up), a stream left before its end (its status as it
// was answered).
inline constexpr std::string_view kClientWentAway = "The client went away";

}  // namespace tarsk::gateway
