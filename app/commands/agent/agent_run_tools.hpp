#pragma once

// What an agent run talks to and which tools it offers: the adapter behind
// the engine's model calls, the allowed-tools list built from the settings,
// the two engine tools no run offers, and the run's model client.
//
//   auto adapter = TRY(adapter_for_provider_type(provider.provider_type));
//   auto allowed = build_allowed_tools(settings.agent_allowed_tools_enabled,
//                                      settings.agent_allowed_tools, mcp_tool_names);
//   auto client = TRY(build_agent_model_client({provider, key_id, api_key, model,
//                                               settings, conversation_id}));

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/bridge.hpp"
#include "core/types/model.hpp"
#include "core/types/provider_config.hpp"
#include "core/types/settings/app_settings.hpp"
#include "providers/adapter.hpp"

namespace tarsk::app {

// The engine tool names the allowed-tools setting may name, in this order
// (also the setting's default list).
inline constexpr std::array<std::string_view, 31> AGENT_TOOL_NAMES = {"Read",
                                                                      "Write",
                                                                      "Edit",
                                                                      "Glob",
                                                                      "Grep",
                                                                      "NotebookEdit",
                                                                      "Bash",
                                                                      "LSP",
                                                                      "WebFetch",
                                                                      "WebSearch",
                                                                      "AskUserQuestion",
                                                                      "Skill",
                                                                      "ToolSearch",
                                                                      "TaskCreate",
                                                                      "TaskGet",
                                                                      "TaskList",
                                                                      "TaskUpdate",
                                                                      "TaskStop",
                                                                      "TaskOutput",
                                                                      "TodoWrite",
                                                                      "SendMessage",
                                                                      "TeamCreate",
                                                                      "TeamDelete",
                                                                      "EnterPlanMode",
                                                                      "ExitPlanMode",
                                                                      "EnterWorktree",
                                                                      "ExitWorktree",
                                                                      "CronCreate",
                                                                      "CronDelete",
                                                                      "CronList",
                                                                      "Config"};

// Engine tools that no agent run offers.
inline constexpr std::array<std::string_view, 2> AGENT_DISABLED_TOOLS = {"ListMcpResources",
                                                                         "ReadMcpResource"};

inline constexpr std::string_view kRerankOnlyAgentProviderText =
    "Rerank-only providers cannot be used as agent chat providers";

// A new adapter for the type (not the registry's shared one); the rerank-only
// types (jina, cohere, voyage) are refused with kRerankOnlyAgentProviderText.
std::expected<std::shared_ptr<const providers::ProviderAdapter>, std::string>
adapter_for_provider_type(core::ProviderType type);

// None when the filter is off. Otherwise the configured names that are
// engine tool names (first spelling kept, repeats dropped), then the run's
// MCP tool names that are neither disabled nor taken.
std::optional<std::vector<std::string>> build_allowed_tools(
    bool filter_enabled, const std::vector<std::string>& configured,
    const std::vector<std::string>& mcp_tool_names);

// A new list of the AGENT_DISABLED_TOOLS names.
std::vector<std::string> agent_disabled_tools();

struct AgentModelClientInput {
  const core::ProviderConfig& provider;
  std::string key_id;
  std::string api_key;
  const std::optional<core::Model>& model;
  const core::AppSettings& settings;
};

struct AgentModelClient {
  std::shared_ptr<agent::ProviderBridgeClient> client;
  // The call context the client sends with (key, base URL, proxy, headers);
  // the run keeps a copy for its title request.
  providers::ProviderRequestContext context;
};

// The adapter of the provider's type, the request context of the provider
// and key (custom headers that do not read are left out), the model's
// overrides and output limit, and the two stream time-outs of the settings
// (0: no limit). Fails only with the adapter's refusal.
std::expected<AgentModelClient, std::string> build_agent_model_client(
    const AgentModelClientInput& input);

}  // namespace tarsk::app
