#pragma once

// One tool call on one MCP server, by the server's transport: in process for
// the built-in servers, over the registry's kept connection for stdio, and
// over a fresh exchange (sse) or a fresh session (http) for the others.
//
// The caller's limit reaches every wait. A call given up that way comes back
// abandoned (TimedOut or Cancelled); on the stdio route the connection is
// then ended, since the server may still be working on the request.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/mcp_client/mcp_session.hpp"
#include "core/mcp_client/stdio_registry.hpp"
#include "core/repo/mcp/mcp_server_repo.hpp"

namespace tarsk::core::mcp {

// What a tool answered, as the model reads it. `is_error`: the tool ran and
// reported a failure.
struct McpToolOutput {
  std::string text;
  bool is_error = false;

  bool operator==(const McpToolOutput&) const = default;
};

inline constexpr std::size_t MAX_MCP_TOOL_OUTPUT_BYTES = 50000;
// The longest text a result written out as indented JSON gives (the HTTP
// engine's cap on a body): indenting a deeply nested value can make its text
// a hundred times longer than the answer that carried it.
inline constexpr std::size_t kMaxToolResultJsonTextBytes = std::size_t{64} << 20;

// The in-process servers: (server name, tool name, arguments, limit).
using BuiltinToolServer = std::function<McpResult<McpToolOutput>(std::string_view, std::string_view,
                                                                 const Json&, const WaitLimit&)>;

// Runs `tool` on `server`. Reads the server's transport, id, name, command,
// arguments, environment, endpoint and headers; whether it is enabled and
// its time-outs are the caller's business (the caller's limit carries them).
// Failures are Gateway errors with the texts in the source; those of the
// registry, the transports and the built-in servers pass through unchanged.
// Without `builtin`, the built-in servers are builtin_tool_server.
McpResult<McpToolOutput> call_mcp_tool(StdioClientManager& manager, const McpServer& server,
                                       std::string_view tool, const Json& arguments,
                                       const WaitLimit& limit,
                                       const BuiltinToolServer& builtin = {});

// A tools/call result: the texts of its text items joined with "\n", or
// when it has none its content items pretty-printed ("[]" for none; at most
// kMaxToolResultJsonTextBytes of it); `is_error` only when "isError" is true.
McpToolOutput tool_result_output(const Json& result);

// What an sse server's JSON-RPC response to tools/call gives: from a
// "result" (whatever else the response holds) its text items joined with
// "\n", or when it has none the whole result pretty-printed (at most
// kMaxToolResultJsonTextBytes of it); otherwise a
// Gateway "MCP tool call error: {error as compact JSON | unknown error}".
Result<McpToolOutput> sse_tool_output(const Json& response);

// The value when it is an object, otherwise an empty object.
Json arguments_object(const Json& value);

// At most MAX_MCP_TOOL_OUTPUT_BYTES bytes, cut at a character boundary, with
// a notice of the kept and the full length appended when cut.
std::string truncate_mcp_tool_output(std::string text);

}  // namespace tarsk::core::mcp
