/*
 * Builds and takes apart the JSON-RPC messages of an MCP connection, and runs the handshake and
 * the tool listing over an McpSession. The message helpers keep no state; classify_message sorts
 * an incoming message before answer_server_request or response_result reads it. initialize_session
 * comes before list_all_tools, as MCP expects. Both hand on the session's failures unchanged, so
 * an abandoned wait stays distinct from an error.
 */
#include "core/mcp_client/mcp_session.hpp"

#include <nlohmann/json.hpp>

#include "base/json/value.hpp"
#include "base/version.hpp"

namespace tarsk::core::mcp {

bool is_supported_protocol_version(std::string_view version) {
  return version == "2025-06-18" || version == "2025-03-26" || version == "2024-11-05";
}

std::string mcp_message_too_large_text(std::size_t limit) {
  return "MCP message exceeds the limit of " + std::to_string(limit) + " bytes";
}

Json jsonrpc_request(std::int64_t id, std::string_view method, const Json& params) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["method"] = method;
  out["params"] = params;
  return out;
}

Json jsonrpc_notification(std::string_view method, const Json& params) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["method"] = method;
  out["params"] = params;
  return out;
}

// The id goes into params as requestId; at the top level it would turn this notification into a
// request.
Json cancelled_notification(std::int64_t id, std::string_view reason) {
  Json params = Json::object();
  params["requestId"] = id;
  params["reason"] = reason;
  return jsonrpc_notification("notifications/cancelled", params);
}

// The method is looked at first, so a message with both method and result is not taken for a
// response. A null id counts as none: {"id":7,"result":{}} is a Response, while
// {"id":null,"error":{}} is Other, as is a notification.
MessageKind classify_message(const Json& message) {
  if (!message.is_object()) return MessageKind::Other;
  const bool has_id = message.contains("id") && !message["id"].is_null();
  if (message.contains("method")) {
    return has_id && message["method"].is_string() ? MessageKind::ServerRequest
                                                   : MessageKind::Other;
  }
  if (has_id && (message.contains("result") || message.contains("error")))
    return MessageKind::Response;
  return MessageKind::Other;
}

// Call this only for what classify_message named ServerRequest: the const lookups need id and
// method to be present. The id goes back as it came, number or string, so the server can match the
// answer.
Json answer_server_request(const Json& request) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = request["id"];
  if (request["method"] == "ping") {
    out["result"] = Json::object();
  } else {
    Json error = Json::object();
    error["code"] = -32601;
    error["message"] = "Method not found";
    out["error"] = std::move(error);
  }
  return out;
}

// An error member wins over a result. {"code":-32601,"message":"Method not found"} gives "JSON-RPC
// error -32601: Method not found"; an error that is not an object becomes the message whole, with
// code "unknown".
McpResult<Json> response_result(const Json& response) {
  if (auto it = response.find("error"); it != response.end()) {
    std::string code = "unknown";
    std::string message;
    if (it->is_object()) {
      if (auto c = it->find("code"); c != it->end()) code = base::json::compact(*c);
      if (auto m = it->find("message"); m != it->end() && m->is_string())
        message = m->get<std::string>();
    } else {
      message = base::json::compact(*it);
    }
    return std::unexpected(
        McpFailure::error_answer(CoreError::gateway("JSON-RPC error " + code + ": " + message)));
  }
  if (auto it = response.find("result"); it != response.end()) return *it;
  return std::unexpected(CoreError::gateway("response without result"));
}

McpResult<std::string> initialize_session(McpSession& session, const WaitLimit& limit) {
  Json params = Json::object();
  params["protocolVersion"] = kOfferedProtocolVersion;
  params["capabilities"] = Json::object();
  Json info = Json::object();
  info["name"] = "Tarsk";
  info["version"] = base::kPackageVersion;
  params["clientInfo"] = std::move(info);
  auto result = session.request("initialize", params, limit);
  if (!result) return std::unexpected(result.error());
  // A missing protocolVersion leaves this empty and fails the check below; a value that is not a
  // string is kept as JSON text so the error can show it.
  std::string version;
  if (result->is_object()) {
    if (auto it = result->find("protocolVersion"); it != result->end())
      version = it->is_string() ? it->get<std::string>() : base::json::compact(*it);
  }
  if (!is_supported_protocol_version(version))
    return std::unexpected(
        CoreError::gateway("Unsupported MCP protocol version '" + version + "'"));
  // Sent only once the version is accepted, so a refused server is not told that the session is
  // open.
  if (auto sent = session.notify("notifications/initialized", Json::object()); !sent)
    return std::unexpected(sent.error());
  return version;
}

std::optional<ListedTool> parse_tool_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return std::nullopt;
  ListedTool tool;
  tool.name = name->get<std::string>();
  if (auto d = value.find("description"); d != value.end() && d->is_string())
    tool.description = d->get<std::string>();
  if (auto s = value.find("inputSchema"); s != value.end())
    tool.input_schema = base::json::JsonBox(*s);
  return tool;
}

// The limit holds an absolute deadline, so the pages share it instead of each getting a fresh
// span. One bad page or entry fails the whole listing, and the tools gathered so far are not
// returned.
McpResult<std::vector<ListedTool>> list_all_tools(McpSession& session, const WaitLimit& limit) {
  std::vector<ListedTool> tools;
  std::optional<std::string> cursor;
  for (;;) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto page = session.request("tools/list", params, limit);
    if (!page) return std::unexpected(page.error());
    if (!page->is_object())
      return std::unexpected(CoreError::gateway("tools/list answer is not an object"));
    auto list = page->find("tools");
    if (list == page->end() || !list->is_array())
      return std::unexpected(CoreError::gateway("tools/list answer has no tools array"));
    for (const auto& entry : *list) {
      auto tool = parse_tool_entry(entry);
      if (!tool) return std::unexpected(CoreError::gateway("tools/list entry without a name"));
      // The schema of a listed tool is an object.
      if (!tool->input_schema || !(*tool->input_schema)->is_object())
        tool->input_schema = base::json::JsonBox(Json::object());
      tools.push_back(std::move(*tool));
    }
    auto next = page->find("nextCursor");
    // A null or other non-string cursor ends the listing just as a missing one does.
    if (next == page->end() || !next->is_string()) break;
    cursor = next->get<std::string>();
  }
  return tools;
}

}  // namespace tarsk::core::mcp
