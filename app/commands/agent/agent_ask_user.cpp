/*
 * Carries one question from the engine to the user and brings back the reply or the reason there
 * is none. The factory wraps a shared context in a callable; each call registers a pending entry
 * in the application state, announces it as an event and then waits on that same entry. The
 * entry's id travels in the event, which ties a later reply to the waiting call.
 */
#include "app/commands/agent/agent_ask_user.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/agent/agent_answers.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {

using Json = nlohmann::ordered_json;

Json agent_ask_user_json(std::string_view conversation_id, std::string_view assistant_message_id,
                         std::string_view ask_id, std::string_view question,
                         const std::optional<std::vector<std::string>>& options) {
  Json payload = Json::object();
  payload["conversationId"] = conversation_id;
  payload["assistantMessageId"] = assistant_message_id;
  payload["askId"] = ask_id;
  payload["question"] = question;
  // No options gives null, while a present but empty list gives [], so the receiver can tell the
  // two apart.
  payload["options"] = options ? Json(*options) : Json(nullptr);
  return payload;
}

std::expected<std::string, std::string> agent_ask_user_callback(
    const AgentAskContext& context, const std::string& question,
    const std::optional<std::vector<std::string>>& options, std::stop_token abandon) {
  // Registered before the event goes out, so a reply sent at once already finds its entry.
  PendingAnswer<PendingAgentAsk> pending(context.state, context.state->pending_agent_asks,
                                         new_ask_id());
  // A missing holder and a holder without an id both end up as "" in the event.
  const auto message_id =
      context.assistant_message_id ? context.assistant_message_id->get() : std::nullopt;
  if (context.app.events) {
    context.app.events->emit("agent-ask-user",
                             agent_ask_user_json(context.conversation_id, message_id.value_or(""),
                                                 pending.id(), question, options));
  }
  auto outcome = pending.wait(context.cancel, std::move(abandon));
  switch (outcome.kind) {
    case AnswerWait::Kind::Answered:
      return std::move(outcome.answer);
    case AnswerWait::Kind::Cancelled:
      return std::unexpected(std::string("Agent cancelled"));
    case AnswerWait::Kind::Abandoned:
      // The engine has answered the call already; this text goes nowhere.
      return std::unexpected(std::string("Tool aborted"));
    case AnswerWait::Kind::Closed:
      break;
  }
  return std::unexpected(std::string("Ask user channel closed"));
}

cadrel::AskFn make_agent_ask_user_callback(std::shared_ptr<const AgentAskContext> context) {
  // The callable shares ownership of the context, so the context lives as long as any copy of the
  // callable.
  return [context = std::move(context)](const std::string& question,
                                        const std::optional<std::vector<std::string>>& options,
                                        std::stop_token abandon) {
    return agent_ask_user_callback(*context, question, options, std::move(abandon));
  };
}

}  // namespace tarsk::app
