#pragma once

// The ask-user callback of a built-in agent run: the engine's
// AskUserQuestion tool hands it the model's question; it registers an
// "ask_" + UUID id in pending_agent_asks, emits agent-ask-user and waits
// for agent_respond_ask, the run's cancellation ("Agent cancelled") or the
// engine giving up on the call. A closed channel answers "Ask user channel
// closed". Every question is shown and waits, even in a run cancelled
// already; nothing is stored.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/commands/agent/agent_run_stream.hpp"
#include "app/dispatch/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "cadrel-kit/tools/askuser.hpp"

namespace tarsk::app {

struct AgentAskContext {
  AppHandle app;
  std::shared_ptr<AppState> state;  // pending_agent_asks
  std::string conversation_id;
  SharedAssistantMessageId assistant_message_id;
  std::stop_token cancel;  // the run's cancellation
};

std::expected<std::string, std::string> agent_ask_user_callback(
    const AgentAskContext& context, const std::string& question,
    const std::optional<std::vector<std::string>>& options, std::stop_token abandon);

cadrel::AskFn make_agent_ask_user_callback(std::shared_ptr<const AgentAskContext> context);

// {conversationId, assistantMessageId ("" when none), askId, question,
// options (null when none)}
nlohmann::ordered_json agent_ask_user_json(std::string_view conversation_id,
                                           std::string_view assistant_message_id,
                                           std::string_view ask_id, std::string_view question,
                                           const std::optional<std::vector<std::string>>& options);

}  // namespace tarsk::app
