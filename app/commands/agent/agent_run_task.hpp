#pragma once

// The background task of one built-in agent run: it starts the engine's
// query, turns the engine's messages into the transcript of the assistant
// message (snapshots every 300 ms at most), the live agent events and the
// `tool_executions` rows, and when the engine's stream ends completes the
// run: final content and inline images, the finalization, "agent-done" or
// "agent-error", "chat-stream-terminal", and the automatic title of a first
// exchange.
//
// Every run text that reaches the store or the interface has the provider
// key redacted first (a provider's 401 body may quote it), and the run's
// assistant message sits in the streaming-reply journal while the run lasts
// so that start-up recovery finds an interrupted run.
//
// Every row of a call is closed when the run ends, with the call's duration
// once it started: a call that had no result by then is "cancelled" when the
// run was cancelled (and the reply ends with `cancelled_tool_calls_note`),
// else "failed".

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/agent/agent_context.hpp"
#include "app/commands/agent/agent_lifecycle.hpp"
#include "app/commands/agent/agent_run_stream.hpp"
#include "app/commands/agent/agent_runs.hpp"
#include "app/commands/turns/turn_services.hpp"
#include "app/dispatch/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "cadrel-kit/agent/agent.hpp"
#include "core/db.hpp"
#include "core/types/provider_config.hpp"
#include "core/types/settings/app_settings.hpp"
#include "providers/adapter.hpp"
#include "providers/registry.hpp"

namespace tarsk::app {

inline constexpr std::string_view kAgentDoneEvent = "agent-done";

inline constexpr std::string_view kToolCallCancelledStatus = "cancelled";
inline constexpr std::string_view kToolCallCancelledText =
    "The run was cancelled while this tool call was running";
inline constexpr std::string_view kToolCallUnfinishedText =
    "The run ended before this tool call finished";

// "\n\nCancelled while a tool call was running: {label}", or for several
// "…while tool calls were running: {a}, {b}".
std::string cancelled_tool_calls_note(const std::vector<std::string>& labels);

struct AgentRunTaskInput {
  std::unique_ptr<cadrel::Agent> agent;
  AgentRunGuard run_guard;
  ConversationRunAdmission admission;
  AppHandle app;
  std::string conversation_id;
  std::string run_id;
  std::string stream_id;
  std::stop_source cancel;
  bool activate = true;
  bool title_eligible = false;
  std::string engine_prompt;
  std::string turn_text;
  std::string assistant_message_id;
  std::string retrieval_blocks;
  std::string user_message_id;
  SharedAssistantMessageId assistant_cell;
  std::string session_id;
  std::optional<std::string> session_cwd;
  PromptIds prompt_ids;
  std::shared_ptr<const ToolDisplayNames> tool_labels;
  AppStatePtr state;  // database and master key
  std::shared_ptr<const providers::ProviderRegistry> registry;
  core::AppSettings settings;
  core::ProviderConfig provider;
  std::string model_id;
  // The call context of the run's provider (the title request uses it); its
  // key is the secret every run text is redacted of.
  providers::ProviderRequestContext request_context;
  std::shared_ptr<ReplyJournal> journal;  // may be null
};

// The task body, on the calling thread. `stop` (the owner going away)
// cancels the run like agent_cancel does.
void agent_run_task(AgentRunTaskInput input, std::stop_token stop = {});

// The risk class text of an engine tool name: "read_only", "write" or
// "execute" (MCP tools included).
std::string_view agent_tool_risk_level(std::string_view tool_name);

}  // namespace tarsk::app
