/*
 * Serves the requests in which an agent needs the user: permissions, plan reviews, questionnaires
 * and forms. The handlers share one path: copy the event sender, take the route's
 * interaction_lock, turn away what cannot be asked, register a PendingInteraction, announce it,
 * drop the lock and wait on a one-shot channel that the answer functions feed. Without an answer
 * they clear the entry and reply in a cancelled form. Every way through a handler responds to the
 * agent exactly once, so a new early return needs a reply of its own.
 */
#include "acp-client/runtime/interactions.hpp"

#include <nlohmann/json.hpp>

#include "acp-client/runtime/permission_request.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"

namespace tarsk::acp {
namespace {

constexpr std::string_view kInteractionsTarget = "tarsk_acp_client::runtime";

using jsonrpc::Responder;
using schema::CreateElicitationResponse;

// The reason goes into a separate error field, so the message text stays constant for each kind of
// bad request.
void warn_invalid_request(std::string_view message, std::string_view error) {
  base::log::warn(kInteractionsTarget, "{}", base::log::log_line(message, {{"error", error}}));
}

void answer_cancelled_permission(Responder& responder) {
  responder.respond(permission_response_json(ExtendedRequestPermissionResponse::cancelled()));
}

// The action is the whole reply: content and the last member stay empty. Callers use Decline for a
// form that cannot be handled and Cancel when the request cannot reach the user or gets no answer.
void answer_elicitation(Responder& responder, CreateElicitationResponse::Action action) {
  responder.respond(schema::elicitation_response_json({action, std::nullopt, std::nullopt}));
}

void answer_grok_cancelled(Responder& responder) {
  responder.respond(grok_ask_user_response_json(GrokAskUserCancelled{}));
}

// Registers the entry, then sends the events in order; when one cannot be
// sent the entry is taken out again, silently, and false comes back.
bool register_and_announce(PendingInteractions& registry, const std::string& request_id,
                           PendingInteraction entry, const EventSender& sender,
                           std::vector<RuntimeEvent> announcement) {
  // Inserted before anything is sent, because an answer may come as soon as the event is out and
  // must then find the entry.
  registry.insert(request_id, std::move(entry));
  for (auto& event : announcement) {
    if (!sender.send(std::move(event))) {
      // The entry comes back to this scope and is destroyed here with its unused sender. No
      // terminal event follows, as the event channel has just failed; the caller still has to
      // answer the agent.
      auto removed = registry.remove(request_id);
      return false;
    }
  }
  return true;
}

}  // namespace

// The ids are a contract with handle_grok_plan_review, which compares the chosen id with these
// same three strings. Changing one here alone would turn that choice into a cancelled reply.
std::vector<InteractionOption> grok_plan_review_options() {
  return {{"approved", "Approve and implement", "AllowOnce", std::nullopt},
          {"cancelled", "Continue planning", "RejectOnce", std::nullopt},
          {"abandoned", "Abandon plan", "RejectAlways", std::nullopt}};
}

RequestResult RuntimeInteractionHandlers::handle_permission_request(
    ExtendedRequestPermissionRequest request, Responder& responder, SessionRoute route,
    std::stop_token stop) {
  // An owned copy, so the handler keeps using this sender for the whole wait even if the route's
  // sink changes meanwhile. It may be empty, which is tested further down.
  const std::optional<EventSender> sender = route.event_sink->copy();
  // Read once at the start; switching auto-approval while this request is being handled does not
  // affect it.
  const bool auto_approve = route.auto_approve->load();
  // Held from the cancellation check until the interaction is announced. Other code that takes
  // this lock therefore finds the request either not yet registered or fully announced, never in
  // between.
  std::unique_lock intake(*route.interaction_lock);
  if (route.turn_cancelling()) {
    answer_cancelled_permission(responder);
    return {};
  }
  if (auto valid = validate_permission_request(request); !valid) {
    warn_invalid_request("ACP agent sent an invalid permission request", valid.error());
    answer_cancelled_permission(responder);
    return {};
  }
  const Json form = permission_request_json(request);
  // Settled ahead of auto-approval: a questionnaire needs real answers, so it must not be approved
  // on the user's behalf.
  if (is_qwen_questionnaire(request)) {
    handle_qwen_questionnaire(request, responder, route, sender, intake, std::move(stop));
    return {};
  }
  const std::optional<std::string> plan = plan_from_permission_request(form);
  // A plan always goes to the user, even with auto-approval on, and so does a request that names
  // no tool call.
  if (auto_approve && request.tool_call && !plan) {
    // Automatic approval picks an allow-once option and nothing broader. If the agent offers none,
    // the request is cancelled instead of being granted more widely.
    if (auto allow = first_allow_once_option(request.options)) {
      responder.respond(
          permission_response_json(ExtendedRequestPermissionResponse::selected(*allow)));
    } else {
      answer_cancelled_permission(responder);
    }
    return {};
  }
  // Placed after auto-approval, which shows nothing to the user and so works without an event
  // sender. From here on somebody has to see the request.
  if (!sender) {
    answer_cancelled_permission(responder);
    return {};
  }

  const std::string request_id = registry_->new_request_id();
  std::vector<InteractionOption> options = interaction_options_from_permission(request.options);
  const std::optional<Json> tool_call = form_tool_call(form);
  std::optional<std::string> tool_call_id;
  if (request.tool_call) tool_call_id = request.tool_call->tool_call_id;
  // Reads an optional text field of the tool call. A missing key, a value that is not a string or
  // a tool call that is not an object gives nullopt, so odd input leaves the event field empty and
  // does not throw.
  const auto tool_text = [&](const char* key) -> std::optional<std::string> {
    if (!tool_call || !tool_call->is_object()) return std::nullopt;
    auto found = tool_call->find(key);
    if (found == tool_call->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const std::optional<std::string> title = permission_request_title(request, form);
  const InteractionKind kind = plan ? InteractionKind::PlanReview : InteractionKind::Permission;
  Json payload = permission_request_payload(read_codex_plan_review_kind(plan, form), form, request);

  auto [answer_tx, answer_rx] = base::sync::oneshot<PermissionAnswer>();
  // The first two members exclude each other: permissions and plan reviews fill the responder,
  // questionnaires the payload after it. respond_permission and respond_questionnaire tell the
  // entries apart by this. The options are copied, because the event below needs them as well.
  PendingInteraction entry{
      std::move(answer_tx), std::nullopt, route.binding_id, options, tool_call_id, *sender, kind};
  std::vector<RuntimeEvent> announcement;
  // The tool call is announced before the question about it, so that a receiver knows the id when
  // the request refers to it. Plan reviews skip this event.
  if (kind == InteractionKind::Permission && tool_call_id && tool_call) {
    announcement.push_back(events::ToolCallStarted{*tool_call_id, title, tool_text("kind"),
                                                   tool_text("status"), *tool_call});
  }
  announcement.push_back(events::InteractionRequested{request_id, kind, tool_call_id, title,
                                                      std::move(payload), options});
  if (!register_and_announce(*registry_, request_id, std::move(entry), *sender,
                             std::move(announcement))) {
    answer_cancelled_permission(responder);
    return {};
  }
  // Must come before the wait. Otherwise the lock would stay held until the user answers, and
  // every other request that needs it would be stuck behind this one.
  intake.unlock();

  auto answer = registry_->wait_for_answer(answer_rx, stop);
  // With an answer in hand there is nothing to clean up: respond_permission removes the entry
  // itself once its send has succeeded.
  if (answer) {
    // The feedback stays with the interface (a plan review's payload says
    // it goes back as a follow-up prompt).
    responder.respond(
        permission_response_json(ExtendedRequestPermissionResponse::selected(answer->option_id)));
    return {};
  }
  // Reached when the wait ends without an answer. The entry may still be registered, so it is
  // cleared before the agent is told.
  registry_->resolve(request_id);
  answer_cancelled_permission(responder);
  return {};
}

// Entered with intake already locked by handle_permission_request. The early returns leave the
// unlocking to the caller's unique_lock; the normal path unlocks here before waiting. The request
// must carry a tool call and an allow-once option, as both are dereferenced below.
void RuntimeInteractionHandlers::handle_qwen_questionnaire(
    const ExtendedRequestPermissionRequest& request, Responder& responder,
    const SessionRoute& route, const std::optional<EventSender>& sender,
    std::unique_lock<std::mutex>& intake, std::stop_token stop) {
  auto questions = read_qwen_questionnaire(request);
  if (!questions) {
    warn_invalid_request("cancelling invalid Qwen questionnaire", questions.error());
    answer_cancelled_permission(responder);
    return;
  }
  if (!sender) {
    answer_cancelled_permission(responder);
    return;
  }
  const std::string request_id = registry_->new_request_id();
  // Built while the questions are still in place; they are moved into the entry a few lines
  // further down.
  Json payload = qwen_questionnaire_payload(*questions);
  std::vector<InteractionOption> options = interaction_options_from_permission(request.options);
  const std::optional<std::string> tool_call_id = request.tool_call->tool_call_id;
  const std::optional<std::string> title = request.tool_call->title;

  auto [answer_tx, answer_rx] = base::sync::oneshot<ExtendedRequestPermissionResponse>();
  PendingInteraction entry{
      std::nullopt,
      QuestionnairePayload{QwenQuestionnaire{std::move(answer_tx), std::move(*questions),
                                             *first_allow_once_option(request.options)}},
      route.binding_id,
      options,
      tool_call_id,
      *sender,
      InteractionKind::Questionnaire};
  std::vector<RuntimeEvent> announcement;
  announcement.push_back(events::InteractionRequested{request_id, InteractionKind::Questionnaire,
                                                      tool_call_id, title, std::move(payload),
                                                      std::move(options)});
  if (!register_and_announce(*registry_, request_id, std::move(entry), *sender,
                             std::move(announcement))) {
    answer_cancelled_permission(responder);
    return;
  }
  intake.unlock();
  auto answer = registry_->wait_for_answer(answer_rx, stop);
  if (answer) {
    // Sent as it comes: qwen_response has already built the full reply, including a cancelled one
    // if the user cancelled.
    responder.respond(permission_response_json(*answer));
    return;
  }
  registry_->resolve(request_id);
  answer_cancelled_permission(responder);
}

RequestResult RuntimeInteractionHandlers::handle_elicitation_request(
    schema::CreateElicitationRequest request, Responder& responder, SessionRoute route,
    std::stop_token stop) {
  // Points into request, which this method owns by value, so scope stays valid through the wait.
  // The same goes for the form pointer below.
  const schema::ElicitationSessionScope* scope = request.session();
  if (scope == nullptr) {
    answer_elicitation(responder, CreateElicitationResponse::Action::Cancel);
    return {};
  }
  const std::optional<EventSender> sender = route.event_sink->copy();
  std::unique_lock intake(*route.interaction_lock);
  if (route.turn_cancelling()) {
    answer_elicitation(responder, CreateElicitationResponse::Action::Cancel);
    return {};
  }
  const auto* form = std::get_if<schema::ElicitationFormMode>(&request.mode);
  // A mode other than a form is declined and logged, not cancelled, which tells the agent that the
  // request was turned down and not broken off.
  if (form == nullptr) {
    base::log::warn(kInteractionsTarget, "ACP agent requested an unsupported elicitation mode");
    answer_elicitation(responder, CreateElicitationResponse::Action::Decline);
    return {};
  }
  if (!sender) {
    answer_elicitation(responder, CreateElicitationResponse::Action::Cancel);
    return {};
  }
  // Turns the schema into questions before anything is registered, so a form that cannot be shown
  // never becomes a pending interaction.
  auto questions = build_elicitation_form(request.message, form->requested_schema);
  if (!questions) {
    warn_invalid_request("declining invalid ACP elicitation form", questions.error());
    answer_elicitation(responder, CreateElicitationResponse::Action::Decline);
    return {};
  }
  const std::string request_id = registry_->new_request_id();
  // Options, title and payload are all derived before the questions move into the entry; after
  // that move they must not be read here.
  std::vector<InteractionOption> options = form_interaction_options(*questions);
  // Falls back to the request's message if the schema has no title, so the event always carries
  // one.
  const std::string title = form->requested_schema.title.value_or(request.message);
  Json payload = render_form_payload(*questions, request.message);

  auto [answer_tx, answer_rx] = base::sync::oneshot<CreateElicitationResponse>();
  PendingInteraction entry{
      std::nullopt,
      QuestionnairePayload{ElicitationForm{std::move(answer_tx), std::move(*questions)}},
      route.binding_id,
      options,
      scope->tool_call_id,
      *sender,
      InteractionKind::Questionnaire};
  std::vector<RuntimeEvent> announcement;
  announcement.push_back(events::InteractionRequested{request_id, InteractionKind::Questionnaire,
                                                      scope->tool_call_id, title,
                                                      std::move(payload), std::move(options)});
  if (!register_and_announce(*registry_, request_id, std::move(entry), *sender,
                             std::move(announcement))) {
    answer_elicitation(responder, CreateElicitationResponse::Action::Cancel);
    return {};
  }
  intake.unlock();
  auto answer = registry_->wait_for_answer(answer_rx, stop);
  if (answer) {
    // form_response has already chosen between accept, decline and cancel, so the result needs no
    // further mapping.
    responder.respond(schema::elicitation_response_json(*answer));
    return {};
  }
  registry_->resolve(request_id);
  answer_elicitation(responder, CreateElicitationResponse::Action::Cancel);
  return {};
}

RequestResult RuntimeInteractionHandlers::handle_grok_plan_review(GrokExitPlanModeRequest request,
                                                                  Responder& responder,
                                                                  SessionRoute route,
                                                                  std::stop_token stop) {
  const std::optional<EventSender> sender = route.event_sink->copy();
  std::unique_lock intake(*route.interaction_lock);
  // Nothing in this request needs checking first, so a cancelled turn and a missing event sender
  // are handled together.
  if (route.turn_cancelling() || !sender) {
    answer_grok_cancelled(responder);
    return {};
  }
  const std::string request_id = registry_->new_request_id();
  std::vector<InteractionOption> options = grok_plan_review_options();
  // Starts from the echoed request and then sets the keys the interface needs, so these win over
  // keys of the same name in the echo.
  Json payload = grok_exit_plan_mode_echo(request);
  payload["kind"] = "plan_review";
  payload["title"] = "Plan review";
  payload["supportsFeedback"] = true;

  // Uses the plain permission channel, so respond_permission serves plan reviews too and can pass
  // feedback along with the option id.
  auto [answer_tx, answer_rx] = base::sync::oneshot<PermissionAnswer>();
  PendingInteraction entry{std::move(answer_tx), std::nullopt, route.binding_id,           options,
                           request.tool_call_id, *sender,      InteractionKind::PlanReview};
  std::vector<RuntimeEvent> announcement;
  announcement.push_back(events::InteractionRequested{request_id, InteractionKind::PlanReview,
                                                      request.tool_call_id, std::nullopt,
                                                      std::move(payload), std::move(options)});
  if (!register_and_announce(*registry_, request_id, std::move(entry), *sender,
                             std::move(announcement))) {
    answer_grok_cancelled(responder);
    return {};
  }
  intake.unlock();
  auto answer = registry_->wait_for_answer(answer_rx, stop);
  if (answer) {
    using Outcome = GrokExitPlanModeResponse::Outcome;
    // Stays empty for an id that is not one of the three; control then falls through to the
    // cancelled reply at the end, so the agent still gets a response.
    std::optional<Outcome> outcome;
    if (answer->option_id == "approved") outcome = Outcome::Approved;
    if (answer->option_id == "cancelled") outcome = Outcome::Cancelled;
    if (answer->option_id == "abandoned") outcome = Outcome::Abandoned;
    if (outcome) {
      // Here the feedback does go back to the agent with the outcome, unlike in
      // handle_permission_request, which sends the option id alone.
      responder.respond(grok_exit_plan_mode_response_json({*outcome, answer->feedback}));
      return {};
    }
  }
  registry_->resolve(request_id);
  answer_grok_cancelled(responder);
  return {};
}

RequestResult RuntimeInteractionHandlers::handle_grok_ask_user(GrokAskUserRequest request,
                                                               Responder& responder,
                                                               SessionRoute route,
                                                               std::stop_token stop) {
  const std::optional<EventSender> sender = route.event_sink->copy();
  std::unique_lock intake(*route.interaction_lock);
  if (route.turn_cancelling() || !sender) {
    answer_grok_cancelled(responder);
    return {};
  }
  // Has to precede the call to front() below, which is undefined on an empty vector.
  if (request.questions.empty()) {
    base::log::warn(kInteractionsTarget, "Grok sent an empty ask_user_question questionnaire");
    answer_grok_cancelled(responder);
    return {};
  }
  const std::string request_id = registry_->new_request_id();
  std::vector<InteractionOption> options = grok_questionnaire_options(request.questions);
  const std::string title = request.questions.front().question;
  Json payload = grok_ask_user_echo(request);
  payload["kind"] = "ask_user_question";
  payload["title"] = title;

  auto [answer_tx, answer_rx] = base::sync::oneshot<QuestionnaireAnswer>();
  // The questions are copied into the entry, not moved: the entry's copy serves the checks on the
  // answer, and this method needs its own again to build the reply after the wait.
  PendingInteraction entry{std::nullopt,
                           QuestionnairePayload{GrokQuestionnaire{std::move(answer_tx),
                                                                  request.questions, request.mode}},
                           route.binding_id,
                           options,
                           request.tool_call_id,
                           *sender,
                           InteractionKind::Questionnaire};
  std::vector<RuntimeEvent> announcement;
  announcement.push_back(events::InteractionRequested{request_id, InteractionKind::Questionnaire,
                                                      request.tool_call_id, title,
                                                      std::move(payload), std::move(options)});
  if (!register_and_announce(*registry_, request_id, std::move(entry), *sender,
                             std::move(announcement))) {
    answer_grok_cancelled(responder);
    return {};
  }
  intake.unlock();
  auto answer = registry_->wait_for_answer(answer_rx, stop);
  if (answer) {
    // The answer arrives as the user's raw outcome and indexes, already checked by
    // check_grok_answers, and is translated here with the questions the indexes refer to.
    responder.respond(
        grok_ask_user_response_json(grok_answers_to_response(request.questions, *answer)));
    return {};
  }
  // As in the other handlers, clearing comes before the reply, so the entry is dealt with by the
  // time the agent hears of the cancellation.
  registry_->resolve(request_id);
  answer_grok_cancelled(responder);
  return {};
}

}  // namespace tarsk::acp
