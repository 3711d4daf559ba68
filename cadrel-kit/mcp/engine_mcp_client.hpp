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

namespace cadrel {

inline constexpr std::chrono::seconds kMcpAnswerTimeout{30};
// The client name sent in the initialize request.
inline constexpr std::string_view kEngineMcpClientName = "cadrel";

struct EngineMcpStdioConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the inherited environment
};

struct EngineMcpHttpConfig {
  std::string url;  // the base; "/list-tools" is appended as text
  std::map<std::string, std::string> headers;
};

using EngineMcpServerConfig = std::variant<EngineMcpStdioConfig, EngineMcpHttpConfig>;

// One tool a server offers.
struct McpToolDescriptor {
  std::string name;
  std::optional<std::string> description;
  JsonBox input_schema;
  bool operator==(const McpToolDescriptor&) const = default;
};

// The PATH the engine gives the commands it starts (set once at start-up;
// none until then). A stdio server whose own environment has no "PATH"
// entry gets it.
void set_engine_command_path(std::string path);
std::optional<std::string> engine_command_path();

// The descriptors in "result" → "tools"; entries without a text "name" or
// with a description that is not text are skipped; an entry without an
// "inputSchema" object gets {"type":"object"}. No such array: none.
std::vector<McpToolDescriptor> parse_mcp_tools_list(const Json& answer);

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

  bool has_connection(const std::string& name) const;
  // The process id of a stdio server's child; none for HTTP or no connection.
  std::optional<int> child_pid_for_testing(const std::string& name) const;

  struct Connection;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::unique_ptr<Connection>> connections_;
};

}  // namespace cadrel
