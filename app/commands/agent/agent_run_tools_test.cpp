/*
 * Checks how settings, provider and model become the inputs of an agent run: the list of allowed
 * tool names, the engine adapter, and the model client with its request context. The three tests
 * are independent and call the builders directly, without a database or fixture. Failures are
 * compared by their full text, so rewording a message breaks the tests here.
 */
#include "app/commands/agent/agent_run_tools.hpp"

#include <gtest/gtest.h>

#include "core/types/settings/app_settings.hpp"

namespace tarsk::app {
namespace {

using Names = std::vector<std::string>;

// With the filter off the result is nullopt, which must stay distinct from the empty list that an
// enabled filter gives for empty input. Configured names come first and MCP names after them, each
// name once.
TEST(AgentRunTools, AllowedToolsTable) {
  const struct {
    const char* label;
    bool filter;
    // Matched with case: "bash" is dropped beside "Bash". In the second case "mcp_a" stands in
    // both lists and comes out once, from the MCP side.
    Names configured;
    Names mcp;
    std::optional<Names> expected;
  } cases[] = {
      {"filter off", false, {"Bash"}, {"mcp_a"}, std::nullopt},
      {"repeats, case and MCP names in the setting dropped",
       true,
       {"Bash", "bash", "Bash", "mcp_a", "tarsk_memory"},
       {"mcp_a"},
       Names{"Bash", "mcp_a"}},
      {"empty setting, no MCP tools", true, {}, {}, Names{}},
      {"disabled and repeated MCP names dropped",
       true,
       {"Read"},
       {"ListMcpResources", "mcp_b", "mcp_b", "ReadMcpResource", "Read"},
       Names{"Read", "mcp_b"}},
      {"the engine's own disabled tools cannot be configured",
       true,
       {"ListMcpResources", "ReadMcpResource", "Config"},
       {},
       Names{"Config"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(build_allowed_tools(c.filter, c.configured, c.mcp), c.expected);
  }
  EXPECT_EQ(agent_disabled_tools(), (Names{"ListMcpResources", "ReadMcpResource"}));
  // The setting's default names exactly the engine tools the filter knows.
  EXPECT_EQ(core::default_agent_allowed_tools(),
            Names(AGENT_TOOL_NAMES.begin(), AGENT_TOOL_NAMES.end()));
}

// Walks the whole list of provider types, so a type added later must either give a non-null
// adapter or be named among the rerank-only ones below.
TEST(AgentRunTools, AdapterForEveryProviderType) {
  for (const core::ProviderType type : core::ProviderType::all()) {
    SCOPED_TRACE(std::string(type.as_str()));
    auto adapter = adapter_for_provider_type(type);
    const bool rerank_only = type == core::ProviderType::jina ||
                             type == core::ProviderType::cohere ||
                             type == core::ProviderType::voyage;
    if (rerank_only) {
      ASSERT_FALSE(adapter.has_value());
      EXPECT_EQ(adapter.error(), "Rerank-only providers cannot be used as agent chat providers");
    } else {
      ASSERT_TRUE(adapter.has_value());
      EXPECT_NE(*adapter, nullptr);
    }
  }
}

TEST(AgentRunTools, ModelClientCarriesProviderAndModelSettings) {
  core::AppSettings settings = core::AppSettings::defaults();
  core::ProviderConfig provider;
  provider.id = "p1";
  provider.api_host = "http://127.0.0.1:9/api/";
  core::Model model;
  model.max_output_tokens = 1234;
  const std::optional<core::Model> found = model;
  const std::optional<core::Model> none;
  const struct {
    core::ProviderType type;
    std::optional<std::string> headers;
    bool openai_format;
    // Only a JSON object counts as headers. Broken JSON and an array leave the context without
    // custom headers, yet the client is still built.
    bool headers_kept;
  } cases[] = {
      {core::ProviderType::anthropic, std::nullopt, false, false},
      {core::ProviderType::custom, R"({"X-Team":"a"})", true, true},
      {core::ProviderType::openai, "{not json", true, false},
      {core::ProviderType::gemini, R"(["a"])", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type.as_str()));
    provider.provider_type = c.type;
    provider.custom_headers = c.headers;
    auto client = build_agent_model_client({provider, "k1", "secret", found, settings});
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(client->client->is_openai_format(), c.openai_format);
    EXPECT_EQ(client->context.api_key, "secret");
    EXPECT_EQ(client->context.key_id, "k1");
    EXPECT_EQ(client->context.provider_id, "p1");
    EXPECT_EQ(client->context.custom_headers.has_value(), c.headers_kept);
  }
  // Drops the headers left by the last table case, so the two clients below differ only in whether
  // the model is known.
  provider.provider_type = core::ProviderType::custom;
  provider.custom_headers.reset();
  // The model's output limit clamps what the engine asks for; without
  // model information nothing does.
  cadrel::ModelRequest request;
  request.model = "m";
  // Lies above the model's 1234 on purpose: a value below that limit would come out the same from
  // both clients.
  request.max_tokens = 5000;
  auto limited = build_agent_model_client({provider, "k1", "secret", found, settings});
  auto open = build_agent_model_client({provider, "k1", "secret", none, settings});
  EXPECT_EQ(limited->client->build_chat_request(request).max_tokens,
            std::optional<std::uint32_t>(1234));
  EXPECT_EQ(open->client->build_chat_request(request).max_tokens,
            std::optional<std::uint32_t>(5000));
  provider.provider_type = core::ProviderType::voyage;
  EXPECT_EQ(build_agent_model_client({provider, "k1", "secret", none, settings}).error(),
            "Rerank-only providers cannot be used as agent chat providers");
}

}  // namespace
}  // namespace tarsk::app
