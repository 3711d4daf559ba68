#pragma once

// The engine's entry for one conversation: its settings, its history, and
// `query`, which runs one prompt through the query loop on a thread of its
// own.
//
//   Agent agent(options);
//   std::stop_source abort;
//   Agent::Run run = agent.query("Fix the build", abort.get_token());
//   while (auto message = run.messages.recv()) …;  // ends with Result or Error
//
// The caller owns the receiving end and its capacity. To cancel, it sets the
// abort signal; dropping the receiver alone does not stop the run (sends are
// then dropped).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cadrel-kit/agent/query_loop.hpp"
#include "cadrel-kit/mcp/engine_mcp_client.hpp"

namespace cadrel {

// The model of an agent given a client but no model name.
inline constexpr std::string_view kDefaultAgentModel = "sonnet-4-6";

struct AgentOptions {
  std::string model;
  // None: the engine's own client (create_api_client), with `model` when
  // given.
  std::shared_ptr<const ApiClient> client;
  std::shared_ptr<const ToolMap> tools = std::make_shared<ToolMap>();
  std::string cwd;
  std::optional<std::string> system_prompt;
  std::optional<std::string> prompt_appendix;
  std::optional<std::string> prompt_tail;
  std::uint32_t max_turns = 100;
  std::optional<double> max_budget_usd;
  std::optional<std::uint64_t> max_tokens;
  std::optional<ThinkingConfig> thinking;
  std::shared_ptr<CostTracker> cost_tracker = std::make_shared<CostTracker>();
  PermissionCallback permission_callback;
  std::string tool_text;
  std::optional<std::string> shell;
  // MCP servers whose tools join `tools`, connected once when the agent is
  // built (see Agent::Agent).
  std::map<std::string, EngineMcpServerConfig> mcp_server_configs;

  // For tests: how the loop retries, runs git and waits for tools.
  RetryEnvironment retry_environment = RetryEnvironment::system();
  GitContextSettings git;
  std::chrono::milliseconds tool_grace = kAbortGrace;
};

class Agent {
 public:
  // Connects every server of `mcp_server_configs` in turn through one new
  // registry and adds one McpTool per listed tool to a copy of the tool map
  // (a server that fails to connect is logged and contributes nothing).
  // A "ToolSearch" among the tools is then rebuilt over every other tool.
  // With a client of the caller's and no model, the model is "sonnet-4-6";
  // without a cwd, the process's current folder.
  explicit Agent(AgentOptions options, std::vector<ApiMessage> history = {});

  // Appends the prompt to the history as a user message and starts the loop
  // on a new thread with a copy of the history. On failure the thread sends
  // Error { failure text } on `events`; on success the loop's Result was the
  // last message. The returned thread joins when destroyed.
  std::jthread query(std::string prompt, SdkSender events, std::stop_token abort);

  // The same on a new channel of `capacity` messages. Dropping the run
  // closes the channel first (the loop's later sends are dropped), then
  // waits for the loop to end: set the abort first to end it promptly.
  struct Run {
    std::jthread task;
    SdkReceiver messages;
  };
  Run query(std::string prompt, std::stop_token abort, std::size_t capacity = 100);

  const AgentOptions& options() const { return options_; }
  // A new version-4 UUID per agent.
  const std::string& session_id() const { return session_id_; }
  // Replaces the history the next query starts from.
  void set_history(std::vector<ApiMessage> history) { history_ = std::move(history); }
  const std::vector<ApiMessage>& history() const { return history_; }
  // The registry of the servers connected at set-up (shared with their tools).
  const std::shared_ptr<EngineMcpClient>& mcp_connections() const { return mcp_; }

 private:
  AgentOptions options_;
  std::shared_ptr<EngineMcpClient> mcp_ = std::make_shared<EngineMcpClient>();
  std::vector<ApiMessage> history_;
  std::string session_id_;
};

}  // namespace cadrel
