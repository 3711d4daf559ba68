/*
 * Routes a built-in tool call first by server name and then by tool name, so a tool asked of the
 * wrong server is an unknown tool. The file tools run directly on the arguments. Both fetch tools
 * share one path that reads the arguments, loads the page, converts the body and cuts the result.
 * They differ only in default length and conversion function.
 */
#include "core/builtin_tools/builtin_server.hpp"

#include <cstdint>
#include <string>
#include <variant>

#include "core/builtin_tools/file_tools.hpp"
#include "core/builtin_tools/html_text.hpp"

namespace tarsk::core::builtin_tools {
namespace {

using mcp::McpFailure;

mcp::McpResult<McpToolOutput> unknown(std::string text) {
  return std::unexpected(McpFailure(CoreError::gateway(std::move(text))));
}

using Conversion = std::string (*)(std::string_view);

// A missing url and an HTTP error status come back as outputs with the error flag, while a network
// failure comes back as the unexpected value.
mcp::McpResult<McpToolOutput> fetch_converted(const Json& arguments, const mcp::WaitLimit& limit,
                                              const FetchSettings& settings,
                                              std::uint64_t default_length, Conversion convert) {
  const auto url = text_argument(arguments, "url");
  if (!url) return McpToolOutput{"Error: url parameter is required", true};
  // Only an absent or unusable max_length takes the default: 0 is a real value and stays 0, while
  // -5 or "300" gives 5000 for fetch_url.
  const std::uint64_t max_length =
      integer_argument(arguments, "max_length").value_or(default_length);
  auto page = fetch_page(*url, limit, settings);
  if (!page) return std::unexpected(std::move(page.error()));
  if (auto* output = std::get_if<McpToolOutput>(&*page)) return std::move(*output);
  // Cutting comes after conversion, so max_length counts bytes of the converted text and markup
  // doesn't use up the allowance.
  return McpToolOutput{truncate_fetched_text(convert(std::get<std::string>(*page)), max_length),
                       false};
}

}  // namespace

mcp::McpResult<McpToolOutput> fetch_url(const Json& arguments, const mcp::WaitLimit& limit,
                                        const FetchSettings& settings) {
  return fetch_converted(arguments, limit, settings, 5000, &html_to_text);
}

mcp::McpResult<McpToolOutput> fetch_markdown(const Json& arguments, const mcp::WaitLimit& limit,
                                             const FetchSettings& settings) {
  return fetch_converted(arguments, limit, settings, 10000, &html_to_markdown);
}

mcp::McpResult<McpToolOutput> builtin_tool_server(std::string_view server, std::string_view tool,
                                                  const Json& arguments,
                                                  const mcp::WaitLimit& limit,
                                                  const FetchSettings& settings) {
  if (server == kFetchServerName) {
    if (tool == "fetch_url") return fetch_url(arguments, limit, settings);
    if (tool == "fetch_markdown") return fetch_markdown(arguments, limit, settings);
    return unknown("Unknown fetch tool: " + std::string(tool));
  }
  if (server == kSearchFileServerName) {
    if (tool == "read_file") return read_file(arguments);
    if (tool == "list_directory") return list_directory(arguments);
    if (tool == "search_files") return search_files(arguments);
    return unknown("Unknown search-file tool: " + std::string(tool));
  }
  return unknown("Unknown builtin server: " + std::string(server));
}

}  // namespace tarsk::core::builtin_tools
