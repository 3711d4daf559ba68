#pragma once

// agent_query: one run of the built-in agent in a conversation, a new prompt
// or the regeneration of the reply to an earlier user message.
//
//   agent_query {conversationId, prompt, providerId, modelId, attachments?,
//                enabledMcpServerIds, enabledKnowledgeBaseIds?,
//                enabledMemoryNamespaceIds?, streamId?, runId?,
//                regenerateUserMessageId?, activate?} -> null
//
// The command admits the run (one reply per conversation), registers it for
// agent_cancel, prepares everything the engine needs (user turn, provider,
// key, model, memory and retrieval, assistant message, model client,
// skills, tools) and returns null once the run task has started, before the
// first model call; the run reports through events from then on. A run
// that fails to start is finalized on its assistant message (when one was
// created) and the command answers the error.
//
// The run's tools come from AgentRunExtensions, registered by the areas that
// own them (MCP tools, the memory tool, the permission and ask-user
// callbacks); without a registration a run offers none of them and asks
// nobody.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/commands/agent/agent_run_stream.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "cadrel-kit/skills/runtime.hpp"
#include "cadrel-kit/tools/askuser.hpp"
#include "cadrel-kit/tools/executor.hpp"
#include "cadrel-kit/types/tool.hpp"
#include "core/context_engine/memory_context.hpp"
#include "core/db.hpp"

namespace tarsk::app {

inline constexpr std::string_view kAgentInlineImagePromptText =
    "Agent prompt contains inline image data; attach the image as a file instead";
inline constexpr std::string_view kAgentSessionMissingText =
    "Agent session not found. Please switch to Agent mode first.";

// The MCP tools a run offers: the tools, their engine names in order, and
// the label shown for each name.
struct AgentMcpTools {
  std::vector<std::shared_ptr<cadrel::Tool>> tools;
  std::vector<std::string> names;
  ToolDisplayNames labels;
};

// What the permission and ask-user callbacks of one run are built from.
struct AgentCallbackContext {
  AppHandle app;
  std::string conversation_id;
  std::optional<std::string> working_folder;
  std::string permission_mode;  // as stored
  SharedAssistantMessageId assistant_message;
  core::DbPool db;
  std::stop_token cancel;
  std::shared_ptr<const ToolDisplayNames> labels;
  std::shared_ptr<const cadrel::SkillRuntime> skill_runtime;  // may be null
  std::string run_id;                                         // the conversation run's
};

// The seam through which other areas lend a run its tools and callbacks.
struct AgentRunExtensions {
  // Reads the MCP server list (on every run, even without ids) and builds
  // the tools of the enabled ids; the error text ends the run.
  std::function<std::expected<AgentMcpTools, std::string>(
      const AppHandle&, const core::DbPool&, const std::vector<std::string>& server_ids)>
      build_mcp_tools;
  // The memory tool over the bound namespaces.
  std::function<std::shared_ptr<cadrel::Tool>(const core::MemoryToolBinding&, const core::DbPool&)>
      build_memory_tool;
  std::function<cadrel::PermissionCallback(const AgentCallbackContext&)> permission_callback;
  std::function<cadrel::AskFn(const AgentCallbackContext&)> ask_user_callback;
};

// Reads the MCP server list (failure: "Failed to load MCP servers for Agent:
// {error}") and offers no MCP tool; the stand-in until an area registers
// its own builder.
std::expected<AgentMcpTools, std::string> read_mcp_servers_without_tools(
    const AppHandle& app, const core::DbPool& db, const std::vector<std::string>& server_ids);

// agent_query.
std::vector<CommandSpec> agent_query_commands();

}  // namespace tarsk::app
