/*
 * Builds the model client of an agent run and the list of tools it may use.
 * build_agent_model_client takes the request context and the adapter chosen by provider type,
 * joins them in one bridge client and then applies the model's and the settings' limits. The tool
 * lists are independent of that path and draw on the name tables in the header.
 */
#include "app/commands/agent/agent_run_tools.hpp"

#include <algorithm>
#include <set>

#include "providers/adapter_factories.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {

std::expected<std::shared_ptr<const providers::ProviderAdapter>, std::string>
adapter_for_provider_type(core::ProviderType type) {
  using core::ProviderType;
  std::unique_ptr<providers::ProviderAdapter> adapter;
  // Each type needs its own case: there is no default, and a value matching none would leave the
  // adapter null in a successful result.
  switch (type) {
    case ProviderType::openai:
      adapter = providers::new_openai_adapter();
      break;
    case ProviderType::openai_responses:
      adapter = providers::new_openai_responses_adapter();
      break;
    case ProviderType::deepseek:
      adapter = providers::new_deepseek_adapter();
      break;
    case ProviderType::xai:
      adapter = providers::new_xai_adapter();
      break;
    case ProviderType::glm:
      adapter = providers::new_glm_adapter();
      break;
    case ProviderType::siliconflow:
      adapter = providers::new_siliconflow_adapter();
      break;
    case ProviderType::anthropic:
      adapter = providers::new_anthropic_adapter();
      break;
    case ProviderType::gemini:
      adapter = providers::new_gemini_adapter();
      break;
    case ProviderType::jina:
    case ProviderType::cohere:
    case ProviderType::voyage:
      return std::unexpected(std::string(kRerankOnlyAgentProviderText));
    case ProviderType::bedrock:
      adapter = providers::new_bedrock_adapter();
      break;
    case ProviderType::custom:
      adapter = providers::new_custom_openai_adapter();
      break;
  }
  return std::shared_ptr<const providers::ProviderAdapter>(std::move(adapter));
}

std::optional<std::vector<std::string>> build_allowed_tools(
    bool filter_enabled, const std::vector<std::string>& configured,
    const std::vector<std::string>& mcp_tool_names) {
  // None means no filter, which is different from the empty list that an enabled filter gives when
  // nothing qualifies.
  if (!filter_enabled) return std::nullopt;
  std::vector<std::string> out;
  // Shared by both loops, so an MCP tool can't repeat a configured name. Names are marked only
  // after passing the list check: configured {Read, foo, Read} with MCP {foo, Read} gives {Read,
  // foo}, since the rejected "foo" was never marked.
  std::set<std::string, std::less<>> taken;
  const auto in = [](const auto& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  for (const auto& name : configured) {
    if (!in(AGENT_TOOL_NAMES, name) || !taken.insert(name).second) continue;
    out.push_back(name);
  }
  for (const auto& name : mcp_tool_names) {
    if (in(AGENT_DISABLED_TOOLS, name) || !taken.insert(name).second) continue;
    out.push_back(name);
  }
  return out;
}

std::vector<std::string> agent_disabled_tools() {
  return {AGENT_DISABLED_TOOLS.begin(), AGENT_DISABLED_TOOLS.end()};
}

std::expected<AgentModelClient, std::string> build_agent_model_client(
    const AgentModelClientInput& input) {
  auto context = providers::build_provider_request_context(input.provider, input.api_key,
                                                           input.key_id, input.settings);
  auto adapter = adapter_for_provider_type(input.provider.provider_type);
  if (!adapter) return std::unexpected(std::move(adapter).error());
  // The client gets the context by copy, because the same context is moved into the result at the
  // end.
  auto client = std::make_shared<agent::ProviderBridgeClient>(
      std::move(*adapter), context, input.provider.provider_type.as_str());
  // Without a model the client keeps its own defaults for overrides and output limit.
  if (input.model) {
    client->set_param_overrides(input.model->param_overrides);
    client->set_max_output_tokens(input.model->max_output_tokens);
  }
  client->set_timeouts_secs(input.settings.chat_stream_first_packet_timeout_secs,
                            input.settings.chat_stream_idle_timeout_secs);
  return AgentModelClient{std::move(client), std::move(context)};
}

}  // namespace tarsk::app
