#pragma once

// The engine's own small MCP client: it starts or reaches one MCP server,
// lists its tools and keeps the connection under the server's name for the
// engine's MCP tools.
//
// Stdio servers are child processes speaking JSON-RPC one message per line:
// initialize, the initialized notification, tools/list. Each answer is the
// first line carrying the request's id, read within kMcpAnswerTimeout; other
// lines (notifications, log output) are skipped. The child's standard error
// goes to the program's, and the child's whole process group ends when its
// connection is dropped (replaced, or the client destroyed).
// HTTP servers get one POST of tools/list to "{url}/list-tools".
//
// Every failure is a text; nothing is stored after a failure.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "cadrel-kit/types/messages.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::chrono::seconds kMcpAnswerTimeout{30};
// The client name sent in the initialize request.
inline constexpr std::string_view kEngineMcpClientName = "cadrel-kit-native";

struct EngineMcpStdioConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the inherited environment
};

struct EngineMcpHttpConfig {
  std::string url;  // the base; "/list-tools" is appended as text
  std::map<std::string, std::string> headers;
};

// A server configured as an event-stream endpoint: reached exactly like an
// HTTP one, kept apart only so that listings show what was configured.
struct EngineMcpSseConfig {
  std::string url;
  std::map<std::string, std::string> headers;
};

using EngineMcpServerConfig =
    std::variant<EngineMcpStdioConfig, EngineMcpSseConfig, EngineMcpHttpConfig>;

// One tool a server offers.
struct McpToolDescriptor {
  std::string name;
  std::optional<std::string> description;
  std::optional<JsonBox> input_schema;  // any JSON value, as the server gave it
  bool operator==(const McpToolDescriptor&) const = default;
};

// The PATH the engine gives the commands it starts: the one set here, else
// the process's PATH as the shell tool keeps it (`cached_process_path`),
// none when that is empty. A stdio server whose own environment has no "PATH"
// entry gets it.
void set_engine_command_path(std::string path);
std::optional<std::string> engine_command_path();

// The descriptors in "result" → "tools"; entries without a text "name" are
// skipped; a description that is not text counts as none. No such array:
// none.
std::vector<McpToolDescriptor> parse_mcp_tools_list(const Json& answer);

// A snapshot of one connection; only connected servers are listed.
struct McpConnectionInfo {
  std::string name;
  std::vector<McpToolDescriptor> tools;
  EngineMcpServerConfig config;
  bool connected = true;
};

class EngineMcpClient {
 public:
  EngineMcpClient();
  ~EngineMcpClient();
  EngineMcpClient(const EngineMcpClient&) = delete;
  EngineMcpClient& operator=(const EngineMcpClient&) = delete;

  // Connects (replacing an earlier connection of that name) and returns the
  // server's tools. Failures: "Failed to start MCP server '{name}':
  // {error}", "Failed to get stdin", "Failed to get stdout", a write or read
  // error, "Timed out waiting for MCP server '{name}' to answer {method}",
  // "MCP server '{name}' closed its output before answering {method}",
  // "Failed to connect to MCP server '{name}': {error}", "Invalid response
  // from MCP server: {error}", "MCP connection to '{name}' cancelled".
  std::expected<std::vector<McpToolDescriptor>, std::string> connect(
      const std::string& name, const EngineMcpServerConfig& config, std::stop_token stop = {});

  // Calls `tool` (the server's own name) with the model's arguments: a
  // tools/call request over the kept pipes of a stdio server (its answer is
  // the first line carrying the request's id, within kMcpAnswerTimeout) or a
  // POST to "{url}/call-tool". The answer's "result" (or the answer itself
  // when it has none) gives the text items joined by "\n" and "isError"
  // when boolean. Failures: "MCP server '{server}' not connected", the
  // transport's or the parser's text.
  std::expected<ToolResult, std::string> call_tool(const std::string& server,
                                                   const std::string& tool, const Json& arguments,
                                                   std::stop_token stop = {}) const;

  bool has_connection(const std::string& name) const;
  // Every connection, by name.
  std::vector<McpConnectionInfo> list_mcp_connections() const;
  // The process id of a stdio server's child; none for HTTP or no connection.
  std::optional<int> child_pid_for_testing(const std::string& name) const;

  struct Connection;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::unique_ptr<Connection>> connections_;
};

// The result a tools/call answer describes (see EngineMcpClient::call_tool).
ToolResult mcp_call_result(const Json& answer);

// One tool of a connected server as an engine tool: named
// "mcp__{server}_{tool}", described by the server (or "MCP tool"), its schema
// read from the server's (the empty object schema when unreadable), never
// read-only and never run beside other calls.
class McpTool final : public Tool {
 public:
  McpTool(std::string server, McpToolDescriptor definition,
          std::shared_ptr<const EngineMcpClient> client);
  std::string_view name() const override { return full_name_; }
  std::string_view description() const override;
  Json input_schema_value() const override;
  ToolOutcome call(const Json& input, const ToolContext& context) const override;

 private:
  std::string server_;
  McpToolDescriptor definition_;
  std::string full_name_;
  std::shared_ptr<const EngineMcpClient> client_;
};

}  // namespace cadrel
