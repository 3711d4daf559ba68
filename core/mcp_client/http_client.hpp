#pragma once

// An MCP session over the streamable HTTP transport: every message is a
// POST to the endpoint (Accept: application/json, text/event-stream); a
// request's answer comes back as a JSON body or on an event stream that is
// read up to the response with the request's id (server requests met on
// the way are answered). The session id the server gives with the
// initialize answer (Mcp-Session-Id) and, after the handshake, the
// negotiated MCP-Protocol-Version go with every later message; `close`
// ends the session with a DELETE.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "core/mcp_client/http_support.hpp"
#include "core/mcp_client/mcp_session.hpp"

namespace tarsk::core::mcp {

class HttpMcpClient final : public McpSession {
 public:
  HttpMcpClient(std::string endpoint, CustomHeaders headers);
  ~HttpMcpClient() override;

  McpResult<Json> request(std::string_view method, const Json& params,
                          const WaitLimit& limit) override;
  McpResult<void> notify(std::string_view method, const Json& params) override;
  // DELETE of the session, when the server gave one; its outcome is ignored.
  void close();

 private:
  base::http::HttpRequest post(const Json& message) const;
  void answer_server_request(const Json& request);

  std::string endpoint_;
  CustomHeaders headers_;
  std::atomic<std::int64_t> next_id_{0};
  mutable std::mutex mutex_;
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
  bool closed_ = false;
};

// The transport of an "http" server: its endpoint and custom headers
// (failing as mcp_custom_headers does). Nothing is sent yet.
Result<std::unique_ptr<HttpMcpClient>> http_client_transport(
    std::string_view endpoint, const std::optional<std::string>& headers_json);

}  // namespace tarsk::core::mcp
