/*
 * Runs one MCP tool call over the server's transport and turns the answer into text and an error
 * flag. `call_mcp_tool` chooses the route: SSE sends a single request, HTTP opens a session for
 * the call and closes it after a good answer, and stdio borrows a kept connection whose lock it
 * holds throughout. An answer that the tool itself flags as an error still comes back as output;
 * failures of the connection or the protocol come back as errors, with the server's secrets taken
 * out of their text.
 */
#include "core/mcp_client/tool_call.hpp"

#include <nlohmann/json.hpp>

#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "core/builtin_tools/builtin_server.hpp"
#include "core/mcp_client/discovery.hpp"
#include "core/mcp_client/http_client.hpp"
#include "core/mcp_client/sse_exchange.hpp"
#include "core/mcp_client/stdio_launch.hpp"

namespace tarsk::core::mcp {
namespace {

// The string "text" of every item whose "type" is "text", in order.
std::vector<std::string> text_items(const Json& items) {
  // Items of another shape or type are skipped, not refused: a text "a", an image and a text "b"
  // give "a" and "b".
  std::vector<std::string> texts;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto text = item.find("text");
    if (type != item.end() && text != item.end() && *type == "text" && text->is_string())
      texts.push_back(text->get<std::string>());
  }
  return texts;
}

std::string join_lines(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += texts[i];
  }
  return out;
}

// "isError" when the result carries it as a boolean; false otherwise.
bool error_flag(const Json& result) {
  if (!result.is_object()) return false;
  auto flag = result.find("isError");
  // The type is tested before `get<bool>`, which throws on a mismatch; a string "true" therefore
  // counts as false.
  return flag != result.end() && flag->is_boolean() && flag->get<bool>();
}

Json tool_call_params(std::string_view tool, const Json& arguments) {
  Json params = Json::object();
  params["name"] = tool;
  // Arguments that are not an object, such as null, are sent as `{}`.
  params["arguments"] = arguments_object(arguments);
  return params;
}

// A tools/call result as the protocol shapes it: an object whose "content",
// when present, is an array of objects with a string "type".
Result<void> check_tool_result(const Json& result) {
  if (!result.is_object())
    return std::unexpected(CoreError::gateway("tool result is not an object"));
  auto content = result.find("content");
  // A result without content is accepted; `tool_result_output` then shows it as an empty array.
  if (content == result.end()) return {};
  if (!content->is_array())
    return std::unexpected(CoreError::gateway("tool result content is not an array"));
  for (const auto& item : *content) {
    // For an item that is not an object, `end()` is just a placeholder; the next line tests
    // `is_object` first and so never reads through it.
    auto type = item.is_object() ? item.find("type") : item.end();
    if (!item.is_object() || type == item.end() || !type->is_string())
      return std::unexpected(CoreError::gateway("tool result content item without a type"));
  }
  return {};
}

McpResult<McpToolOutput> sse_route(const McpServer& server, std::string_view tool,
                                   const Json& arguments, const WaitLimit& limit) {
  if (!server.endpoint)
    return std::unexpected(CoreError::gateway("SSE server has no endpoint configured"));
  Json params = Json::object();
  params["name"] = tool;
  params["arguments"] = arguments;
  Json request = jsonrpc_request(1, "tools/call", params);
  auto response = sse_mcp_request(*server.endpoint, server.headers_json, request, limit);
  if (!response) return std::unexpected(response.error());
  auto output = sse_tool_output(*response);
  if (!output) return std::unexpected(output.error());
  return std::move(*output);
}

McpResult<McpToolOutput> http_route(const McpServer& server, std::string_view tool,
                                    const Json& arguments, const WaitLimit& limit) {
  if (!server.endpoint)
    return std::unexpected(CoreError::gateway("HTTP server has no endpoint configured"));
  auto client = http_client_transport(*server.endpoint, server.headers_json);
  if (!client) return std::unexpected(client.error());
  // The session must be initialized before the tool request. An abandoned failure is passed on
  // unwrapped, here and below, because `call_mcp_tool` tests for it and leaves such failures as
  // they are.
  if (auto version = initialize_session(**client, limit); !version) {
    if (version.error().abandoned()) return std::unexpected(version.error());
    return std::unexpected(
        CoreError::gateway("MCP HTTP connect failed: " + version.error().message()));
  }
  auto result = (*client)->request("tools/call", tool_call_params(tool, arguments), limit);
  if (result) {
    // A badly shaped result becomes a failed one, so it takes the same way out as a failed
    // request.
    if (auto shaped = check_tool_result(*result); !shaped)
      result = std::unexpected(McpFailure(shaped.error()));
  }
  // A failed session is dropped as it stands; a good one is ended properly.
  if (!result) {
    if (result.error().abandoned()) return std::unexpected(result.error());
    return std::unexpected(CoreError::gateway("MCP tool call failed: " + result.error().message()));
  }
  (*client)->close();
  return tool_result_output(*result);
}

McpResult<McpToolOutput> stdio_route(StdioClientManager& manager, const McpServer& server,
                                     std::string_view tool, const Json& arguments,
                                     const WaitLimit& limit) {
  // Also makes `**spec` below valid: the strict parser returns no settings only for a server
  // without a command.
  if (!server.command)
    return std::unexpected(CoreError::gateway("stdio server has no command configured"));
  auto spec = parse_stdio_launch_spec(server);
  if (!spec) return std::unexpected(spec.error());
  // Validation, the registry's checks, the slot's lock (held until `held`
  // goes) and the connection, reused or opened.
  auto held = manager.acquire_stdio_connection(**spec, /*require_enabled=*/true, limit);
  if (!held) return std::unexpected(held.error());

  auto result = held->client->request("tools/call", tool_call_params(tool, arguments), limit);
  if (result) {
    if (auto shaped = check_tool_result(*result); !shaped)
      result = std::unexpected(McpFailure(shaped.error()));
  }
  // The output is built before `held` goes out of scope, so the connection stays locked until the
  // answer has been read in full.
  if (result) return tool_result_output(*result);
  // Only an error answer leaves the connection known to be in step with us;
  // after anything else (a broken pipe, a malformed answer, a request given
  // up while the server may still be on it) it is ended, and the next call
  // starts the server again.
  if (!result.error().is_error_answer()) held->client->cancel();
  if (result.error().abandoned()) return std::unexpected(result.error());
  // The server as the user named it (its id says nothing to them).
  const std::string& shown = server.name.empty() ? server.id : server.name;
  return std::unexpected(
      CoreError::gateway("MCP tool call failed for '" + shown + "': " + result.error().message()));
}

}  // namespace

McpResult<McpToolOutput> call_mcp_tool(StdioClientManager& manager, const McpServer& server,
                                       std::string_view tool, const Json& arguments,
                                       const WaitLimit& limit, const BuiltinToolServer& builtin) {
  if (server.transport == "builtin") {
    // An empty `builtin` selects the program's own tool server; a supplied one takes its place.
    if (!builtin) return builtin_tools::builtin_tool_server(server.name, tool, arguments, limit);
    return builtin(server.name, tool, arguments, limit);
  }
  // Starts as the failure and is replaced by the route that matches. The comparison is exact, so
  // "HTTP" ends as "Unsupported transport 'HTTP'".
  McpResult<McpToolOutput> called = std::unexpected(
      McpFailure(CoreError::gateway("Unsupported transport '" + server.transport + "'")));
  if (server.transport == "stdio") {
    called = stdio_route(manager, server, tool, arguments, limit);
  } else if (server.transport == "sse") {
    called = sse_route(server, tool, arguments, limit);
  } else if (server.transport == "http") {
    called = http_route(server, tool, arguments, limit);
  }
  // A server's answer (a 401 body) may echo a header or variable it was sent.
  if (!called && !called.error().abandoned()) {
    std::string shown =
        base::redact_secrets(called.error().message(), mcp_server_secret_texts(server));
    // The failure is rebuilt only when redaction changed its text; otherwise the original is
    // returned with its kind intact.
    if (shown != called.error().message())
      return std::unexpected(McpFailure(CoreError::gateway(std::move(shown))));
  }
  return called;
}

Result<McpToolOutput> sse_tool_output(const Json& response) {
  if (response.is_object()) {
    // A result wins over an error when the answer has both. An answer with neither, or one that is
    // not an object, ends as "unknown error".
    if (auto result = response.find("result"); result != response.end()) {
      McpToolOutput output;
      std::vector<std::string> texts;
      if (result->is_object())
        if (auto content = result->find("content"); content != result->end() && content->is_array())
          texts = text_items(*content);
      // With no text items the whole result is shown as indented JSON under a size limit, so a
      // bare string or number is still visible.
      output.text = texts.empty()
                        ? base::json::pretty_at_most(*result, kMaxToolResultJsonTextBytes, 2)
                        : join_lines(texts);
      output.is_error = error_flag(*result);
      return output;
    }
    if (auto error = response.find("error"); error != response.end())
      return std::unexpected(
          CoreError::gateway("MCP tool call error: " + base::json::compact(*error)));
  }
  return std::unexpected(CoreError::gateway("MCP tool call error: unknown error"));
}

McpToolOutput tool_result_output(const Json& result) {
  McpToolOutput output;
  // Unlike `sse_tool_output`, the fallback shows just the content array: a result with a single
  // image item prints that array and leaves out the fields around it.
  Json items = Json::array();
  if (result.is_object())
    if (auto content = result.find("content"); content != result.end() && content->is_array())
      items = *content;
  std::vector<std::string> texts = text_items(items);
  output.text = texts.empty() ? base::json::pretty_at_most(items, kMaxToolResultJsonTextBytes, 2)
                              : join_lines(texts);
  output.is_error = error_flag(result);
  return output;
}

Json arguments_object(const Json& value) { return value.is_object() ? value : Json::object(); }

std::string truncate_mcp_tool_output(std::string text) {
  // Text of exactly the limit is returned unchanged.
  if (text.size() <= MAX_MCP_TOOL_OUTPUT_BYTES) return text;
  // Taken before the resize, since the notice reports the original size.
  const std::size_t total = text.size();
  // The cut does not split a UTF-8 character, so `kept` can be below the limit: a three-byte
  // character that starts one byte before the limit is dropped whole. The notice comes on top, so
  // the returned text may be longer than the limit.
  const std::size_t kept = base::unicode::cut_utf8(text, MAX_MCP_TOOL_OUTPUT_BYTES).size();
  text.resize(kept);
  text += "\n\n[MCP tool output truncated: showing first " + std::to_string(kept) + " bytes of " +
          std::to_string(total) + " bytes]";
  return text;
}

}  // namespace tarsk::core::mcp
