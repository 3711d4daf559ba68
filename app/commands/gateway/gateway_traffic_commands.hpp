#pragma once

// The gateway's traffic as the interface sees it:
//   list_gateway_request_logs (`limit` 100, `offset` 0 when absent or null),
//     clear_gateway_request_logs (answers how many rows went);
//   get_gateway_usage_by_day (`days`, 30 when absent or null),
//     get_gateway_usage_by_provider, get_gateway_usage_by_key,
//     get_gateway_metrics;
//   get_connected_programs (every enabled key with today's usage; active
//     when used within the last 300 s), get_gateway_diagnostics (four fixed
//     rows).
// Days are UTC days.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> gateway_traffic_commands();

}  // namespace tarsk::app
