#pragma once

// The two servers that run inside the program: "@tarsk/fetch" (fetch_url,
// fetch_markdown) and "@tarsk/search-file" (read_file, list_directory,
// search_files). No state is kept between calls; every fetch builds its own
// request and drops it at the end.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "core/builtin_tools/fetch_page.hpp"
#include "core/builtin_tools/tool_arguments.hpp"
#include "core/mcp_client/tool_call.hpp"

namespace tarsk::core::builtin_tools {

using mcp::McpToolOutput;

inline constexpr std::string_view kFetchServerName = "@tarsk/fetch";
inline constexpr std::string_view kSearchFileServerName = "@tarsk/search-file";

// Runs `tool` of the built-in server named `server` (both compared exactly).
// Failures: "Unknown builtin server: {server}", "Unknown fetch tool: {tool}",
// "Unknown search-file tool: {tool}", and the fetch tools' network failures;
// a tool's own problems are outputs with the error flag.
mcp::McpResult<McpToolOutput> builtin_tool_server(std::string_view server, std::string_view tool,
                                                  const Json& arguments,
                                                  const mcp::WaitLimit& limit,
                                                  const FetchSettings& settings = {});

// {"url", "max_length" = 5000}: the page as plain text, cut to max_length
// bytes. Whatever the content type, the body goes through the conversion.
mcp::McpResult<McpToolOutput> fetch_url(const Json& arguments, const mcp::WaitLimit& limit,
                                        const FetchSettings& settings = {});

// {"url", "max_length" = 10000}: the page as Markdown, cut the same way.
mcp::McpResult<McpToolOutput> fetch_markdown(const Json& arguments, const mcp::WaitLimit& limit,
                                             const FetchSettings& settings = {});

}  // namespace tarsk::core::builtin_tools
