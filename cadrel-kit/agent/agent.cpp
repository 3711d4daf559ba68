/*
 * Prepares an agent's options once and then runs each prompt on a thread of its own. The
 * constructor settles the working directory, the client and model, and last the tool set, which
 * depends on the connected servers. Each query adds its prompt to the history, gathers history and
 * options into one input and hands that to run_query_loop. A failed run ends with an error event
 * through the sender; the overload without a sender makes the channel itself and returns its
 * receiver with the thread.
 */
#include "cadrel-kit/agent/agent.hpp"

#include <exception>
#include <filesystem>

#include "base/log.hpp"
#include "cadrel-kit/api/create_client.hpp"
#include "cadrel-kit/tools/toolsearch.hpp"
#include "cadrel-kit/utils/utf8_lossy.hpp"
#include "cadrel-kit/utils/uuid.hpp"

namespace cadrel {

namespace {
constexpr std::string_view kLogTarget = "cadrel::agent";
constexpr std::string_view kSetupLogTarget = "cadrel::agent::agent";
}  // namespace

Agent::Agent(AgentOptions options, std::vector<ApiMessage> history)
    : options_(std::move(options)), history_(std::move(history)), session_id_(random_uuid_v4()) {
  // If the current directory cannot be read, cwd stays empty and nothing is thrown.
  if (options_.cwd.empty()) {
    std::error_code error;
    const auto current = std::filesystem::current_path(error);
    if (!error) options_.cwd = utf8_lossy(current.string());
  }
  // Without a client of the caller's, the engine's own one from the options
  // and the environment.
  if (!options_.client) {
    ResolvedApiClient resolved = create_api_client(
        {.api_key = std::nullopt,
         .base_url = std::nullopt,
         .model = options_.model.empty() ? std::nullopt : std::optional(options_.model)});
    // The resolved model is written back with the client, so the two always match, even when the
    // caller named no model.
    options_.client = std::move(resolved.client);
    options_.model = std::move(resolved.model);
  } else if (options_.model.empty()) {
    options_.model = std::string(kDefaultAgentModel);
  }
  if (!options_.mcp_server_configs.empty()) {
    // The map behind options_.tools may be shared, so the new tools go into a copy that replaces
    // the pointer once it is complete.
    auto tools = std::make_shared<ToolMap>(*options_.tools);
    for (const auto& [name, config] : options_.mcp_server_configs) {
      auto definitions = mcp_->connect(name, config);
      // A server that fails to connect costs only its own tools; the others are still added.
      if (!definitions) {
        tarsk::base::log::warn(kSetupLogTarget, "Failed to connect MCP server '{}': {}", name,
                               definitions.error());
        continue;
      }
      for (auto& definition : *definitions)
        register_tool(*tools, std::make_shared<McpTool>(name, std::move(definition), mcp_));
    }
    options_.tools = std::move(tools);
  }
  // Once the tool set is complete: the tool search lists every other tool,
  // the servers' included.
  if (find_tool_by_name(*options_.tools, "ToolSearch")) {
    auto tools = std::make_shared<ToolMap>(*options_.tools);
    refresh_tool_search(*tools);
    options_.tools = std::move(tools);
  }
}

// Only `abort` can end a run early: the thread function does not take the jthread's own stop
// token. Destroying the returned jthread therefore waits until the run is over.
std::jthread Agent::query(std::string prompt, SdkSender events, std::stop_token abort) {
  history_.push_back(text_message(ApiRole::User, std::move(prompt)));
  QueryLoopInput input{
      .model = options_.model,
      .client = options_.client,
      .openai_format = options_.client ? options_.client->is_openai_format() : false,
      .messages = history_,
      .tools = options_.tools,
      .cwd = options_.cwd,
      .system_prompt = options_.system_prompt,
      .prompt_appendix = options_.prompt_appendix,
      .prompt_tail = options_.prompt_tail,
      .max_turns = options_.max_turns,
      .max_budget_usd = options_.max_budget_usd,
      .max_tokens = options_.max_tokens,
      .thinking = options_.thinking,
      .cost_tracker = options_.cost_tracker,
      .abort = abort,
      .permission_callback = options_.permission_callback,
      .events = events,
      .tool_text = options_.tool_text,
      .shell = options_.shell,
      .retry = {},
      .retry_environment = options_.retry_environment,
      .git = options_.git,
      .tool_grace = options_.tool_grace,
      .today = {},
  };
  // Keeps a second sender beside the one in `input`, which is moved into the loop, so a failure
  // can still be reported afterwards.
  return std::jthread([input = std::move(input), events = std::move(events), abort]() mutable {
    std::string failure;
    // An exception leaving a thread function would terminate the process, so every kind is caught
    // and turned into a message.
    try {
      QueryLoopResult result = run_query_loop(std::move(input));
      if (result) return;
      failure = std::move(result.error());
    } catch (const std::exception& e) {
      tarsk::base::log::error(kLogTarget, "Agent run failed: {}", e.what());
      failure = std::string("Agent run failed: ") + e.what();
    } catch (...) {
      tarsk::base::log::error(kLogTarget, "Agent run failed");
      failure = "Agent run failed";
    }
    events.send(sdk::Error{.message = std::move(failure)}, abort);
  });
}

Agent::Run Agent::query(std::string prompt, std::stop_token abort, std::size_t capacity) {
  auto [events, receiver] = sdk_channel(capacity);
  std::jthread task = query(std::move(prompt), std::move(events), abort);
  return Run{std::move(task), std::move(receiver)};
}

}  // namespace cadrel
