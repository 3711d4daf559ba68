#pragma once

// The HTTP side shared by the two HTTP transports of MCP: the user's custom
// headers, requests bounded by the caller's limit, and endpoint texts fit
// for the log.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/engine.hpp"
#include "base/http/request.hpp"
#include "core/error.hpp"
#include "core/mcp_client/mcp_session.hpp"

namespace tarsk::core::mcp {

// Header names in lower case, in the order first given; a later member of
// the same name (in any case) replaces the value.
using CustomHeaders = std::vector<base::http::Header>;

// The custom headers of `headers_json` (absent or blank: none). Gateway:
//   "Invalid MCP custom headers JSON: {parser message}" / ": expected object"
//   "Invalid MCP custom header name '{name}': {reason}"
//   "Invalid MCP custom header value for '{name}': expected string" / ": {reason}"
// A value is never part of a text: it may be a secret.
Result<CustomHeaders> mcp_custom_headers(const std::optional<std::string>& headers_json);

// Adds every custom header after those already on the request.
void apply_custom_headers(base::http::HttpRequest& request, const CustomHeaders& headers);

// The URL without user information, query and fragment, for the log.
std::string loggable_url(std::string_view url);

// "scheme://host[:port]" of an absolute URL (scheme and host lower case, the
// port only when not the scheme's default), none when it is not one.
std::optional<std::string> url_origin(std::string_view url);

// Sends the request and reads the whole answer, within `limit`: a stop
// cancels it (Cancelled), the deadline ends it (TimedOut). Any other failure
// is the transport's HttpError text as a Gateway error.
McpResult<base::http::Response> fetch_within(base::http::HttpRequest request,
                                             const WaitLimit& limit);

// Waits for the head of an open stream within `limit`.
McpResult<base::http::ResponseHead> head_within(base::http::ResponseStream& stream,
                                                const WaitLimit& limit);

}  // namespace tarsk::core::mcp
