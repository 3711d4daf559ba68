#pragma once

// The agent requests that need the user, each turned into a pending
// interaction: a permission request (or the Qwen Code questionnaire and the
// Codex plan review it may carry), an elicitation form, and Grok's plan
// review and ask-user questionnaire.
//
// Every handler runs as the request's own task and answers the agent
// exactly once. The shared steps: copy the session's event sender (and
// release its lock), take the route's interaction lock, check that the turn
// is not being cancelled, check the request, register the interaction and
// announce it (a failed announcement removes it again, without a terminal
// event), release the interaction lock, then wait up to 600 s. An answer
// handed over by an answer command becomes the reply; a cancelled, torn
// down or expired interaction (`resolve`: Expired when it was still
// registered) gets the request's cancelled reply. Requests that break the
// client's limits or cannot be shown are answered cancelled (forms:
// declined) with a warning, never with a protocol error.
//
// Permission requests, in order: the turn state; the option and "_meta"
// limits (warning "ACP agent sent an invalid permission request"); a Qwen
// questionnaire goes its own way; the plan review test; with auto-approve, a
// request with a tool call and no plan is answered with its first
// allow_once option (cancelled without one) and nothing is shown; no
// listener: cancelled; a ToolCallStarted event (for a plain permission
// with a tool call) before the InteractionRequested one. The user's
// feedback never reaches the agent.
// Qwen questionnaires: the questions from the tool call's
// "_meta".qwenQuestions, else its raw input's "questions"; 1 to 64 of them,
// each with a question, at most 100 options and texts within the limit; a
// submit option (the first allow_once); any failure: warning "cancelling
// invalid Qwen questionnaire". The response the answer command builds goes
// to the agent unchanged.
// Forms: session-scoped form mode only (other modes: warning "ACP agent
// requested an unsupported elicitation mode" and decline); the form checks
// (elicitation_form.hpp; warning "declining invalid ACP elicitation form"
// and decline).
// Grok: the three fixed plan-review choices ("approved", "cancelled",
// "abandoned"); an ask-user questionnaire needs a question (warning "Grok
// sent an empty ask_user_question questionnaire").

#include <memory>
#include <stop_token>

#include "acp-client/runtime/agent_handlers.hpp"
#include "acp-client/runtime/pending_interactions.hpp"

namespace tarsk::acp {

class RuntimeInteractionHandlers final : public InteractionHandlers {
 public:
  explicit RuntimeInteractionHandlers(std::shared_ptr<PendingInteractions> registry)
      : registry_(std::move(registry)) {}

  RequestResult handle_permission_request(ExtendedRequestPermissionRequest request,
                                          jsonrpc::Responder& responder, SessionRoute route,
                                          std::stop_token stop) override;
  RequestResult handle_elicitation_request(schema::CreateElicitationRequest request,
                                           jsonrpc::Responder& responder, SessionRoute route,
                                           std::stop_token stop) override;
  RequestResult handle_grok_plan_review(GrokExitPlanModeRequest request,
                                        jsonrpc::Responder& responder, SessionRoute route,
                                        std::stop_token stop) override;
  RequestResult handle_grok_ask_user(GrokAskUserRequest request, jsonrpc::Responder& responder,
                                     SessionRoute route, std::stop_token stop) override;

 private:
  void handle_qwen_questionnaire(const ExtendedRequestPermissionRequest& request,
                                 jsonrpc::Responder& responder, const SessionRoute& route,
                                 const std::optional<EventSender>& sender,
                                 std::unique_lock<std::mutex>& intake, std::stop_token stop);

  std::shared_ptr<PendingInteractions> registry_;
};

// The three plan-review choices of a Grok plan review.
std::vector<InteractionOption> grok_plan_review_options();

}  // namespace tarsk::acp
