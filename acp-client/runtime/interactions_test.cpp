// The agent requests that need the user, driven over a real connection from
// the agent's side: what the interface is told, what the registry holds,
// what the agent receives for each answer, refusal and ending.

#include "acp-client/runtime/interactions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp-client/runtime/interaction_answers.hpp"
#include "acp-client/testing/interaction_wire.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::acp {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using tarsk::testing::LogCapture;
using tarsk::testing::parsed;
using testing::InteractionWire;

// The cancelled reply of a permission request, compared as a whole by the permission and Qwen
// tests. Grok's flat {"outcome":"cancelled"} and a form's {"action":"cancel"} have other shapes,
// so those tests write theirs out.
const Json kCancelled = parsed(R"({"outcome":{"outcome":"cancelled"}})");

// The reply for a chosen option and nothing else, so a comparison with it also fails on an
// additional member. The id is pasted into the JSON text unescaped and must hold no quote or
// backslash.
Json selected(std::string_view id) {
  return parsed(std::string(R"({"outcome":{"outcome":"selected","optionId":")") + std::string(id) +
                "\"}}");
}

// A valid request of session s1 with tool call t1 and two options, which a test bends with a JSON
// merge patch. Objects merge member by member, so {"toolCall":{"kind":"switch_mode"}} keeps the
// title and the id, while an array such as "options" would be replaced whole and a null would
// remove its member.
Json permission(std::string_view extra_json = "") {
  Json params = parsed(
      R"({"sessionId":"s1","toolCall":{"toolCallId":"t1","title":"Edit main.c","kind":"edit",)"
      R"("status":"pending"},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},)"
      R"({"optionId":"deny","name":"Deny","kind":"reject_once"}]})");
  if (!extra_json.empty()) params.merge_patch(parsed(extra_json));
  return params;
}

// The ids differ (o0, o1, ...) and the kinds are valid, so the number of options is the one thing
// a request built from this list can be refused for. The names are equal on purpose of the limit
// tests: repeated names are accepted, repeated ids are not.
Json options_of(std::size_t count) {
  Json options = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    options.push_back(
        {{"optionId", "o" + std::to_string(i)}, {"name", "Option"}, {"kind", "allow_once"}});
  }
  return options;
}

// The request id of the next interaction, asserting that one came.
std::string next_request_id(InteractionWire& wire, events::InteractionRequested* out = nullptr) {
  // Tests call this while a ToolCallStarted of the same request, or the close event of an earlier
  // one, is still unread, so next_request has to pass over other events. A test about the order of
  // events reads next_event instead.
  auto requested = wire.next_request();
  EXPECT_TRUE(requested);
  // An ASSERT cannot be used in a function that returns a value, so after the failed EXPECT the
  // caller goes on with an empty id and `out` keeps what it held.
  if (!requested) return "";
  if (out != nullptr) *out = *requested;
  return requested->request_id;
}

// Events of other kinds met on the way are dropped and lost to later reads, so read whatever is
// needed from them first. The 5 s apply to one event at a time, not to the whole search; nullopt
// means that one such wait ran out.
std::optional<events::InteractionClosed> next_closed(InteractionWire& wire) {
  while (auto event = wire.next_event(5s)) {
    if (auto* closed = std::get_if<events::InteractionClosed>(&*event)) return *closed;
  }
  return std::nullopt;
}

TEST(PermissionRequests, AToolCallThenTheQuestionThenTheChosenOptionAlone) {
  InteractionWire wire;
  // "zeta" is written before "alpha" so that the payload check further down can tell sorting by
  // name from mere arrival order.
  wire.request(1, "session/request_permission", permission(R"({"zeta":1,"alpha":{"k":2}})"));
  // Read with next_event, since next_request would pass over the tool call and hide a wrong order.
  auto first = wire.next_event();
  ASSERT_TRUE(first);
  auto* tool = std::get_if<events::ToolCallStarted>(&*first);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->tool_call_id, "t1");
  EXPECT_EQ(tool->title, "Edit main.c");
  EXPECT_EQ(tool->kind, "edit");
  EXPECT_EQ(tool->status, "pending");
  events::InteractionRequested requested;
  const std::string id = next_request_id(wire, &requested);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(requested.kind, InteractionKind::Permission);
  EXPECT_EQ(requested.title, "Edit main.c");
  EXPECT_EQ(requested.tool_call_id, "t1");
  // The agent's snake-case kinds reach the interface in another spelling: allow_once becomes
  // AllowOnce. The close event uses the same spelling for the chosen option.
  EXPECT_EQ(requested.options,
            (std::vector<InteractionOption>{{"allow", "Allow", "AllowOnce", std::nullopt},
                                            {"deny", "Deny", "RejectOnce", std::nullopt}}));
  // The request's JSON form, its unknown members after the known ones in
  // name order.
  EXPECT_EQ(
      base::json::compact(requested.payload.get()),
      R"({"sessionId":"s1","toolCall":{"toolCallId":"t1","kind":"edit","status":"pending","title":"Edit main.c"},)"
      R"("options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},)"
      R"({"optionId":"deny","name":"Deny","kind":"reject_once"}],"alpha":{"k":2},"zeta":1})");
  // The interaction is already registered when its announcement arrives, so an interface may
  // answer as soon as it sees the event.
  EXPECT_TRUE(wire.registry->contains(id));

  // An option id the request did not offer gets the same error text as an unknown request. Neither
  // this refusal nor the next one uses up the interaction: the answer after them still succeeds
  // with the same id.
  EXPECT_EQ(respond_permission(*wire.registry, id, "nope", std::nullopt).error(),
            "permission request not found or already resolved");
  EXPECT_EQ(respond_questionnaire(*wire.registry, id, QuestionnaireOutcome::Accepted, {}).error(),
            "interaction is not a questionnaire");
  ASSERT_TRUE(respond_permission(*wire.registry, id, "deny", "  please do not  "));
  // The feedback stays here.
  EXPECT_EQ(wire.result(1), selected("deny"));
  auto closed = next_closed(wire);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->request_id, id);
  EXPECT_EQ(closed->reason, InteractionCloseReason::Selected);
  EXPECT_EQ(closed->selected_option_id, "deny");
  EXPECT_EQ(closed->selected_option_kind, "RejectOnce");
  EXPECT_EQ(closed->selected_option_name, "Deny");
  // The first accepted answer took the entry out of the registry, so a repeat finds nothing. This
  // is what keeps the agent from getting two replies to one request.
  EXPECT_EQ(respond_permission(*wire.registry, id, "deny", std::nullopt).error(),
            "permission request not found or already resolved");
  EXPECT_EQ(wire.registry->size(), 0u);
}

TEST(PermissionRequests, RequestsBeyondTheLimitsAreCancelledWithAWarning) {
  LogCapture logs;
  InteractionWire wire;
  // One character more than the longest accepted id, the 256 characters used at the end of this
  // test. An id that is too long is reported with the same text as an empty one.
  const std::string long_id(257, 'i');
  // `options` replaces the request's list whole, while `meta` is merged in as a patch. The last
  // case therefore has a valid list and fails on its metadata alone.
  const struct {
    Json options;
    std::string meta;
    std::string error;
  } cases[] = {
      {Json::array(), "", "permission request must contain between 1 and 100 options"},
      {options_of(101), "", "permission request must contain between 1 and 100 options"},
      {parsed(R"([{"optionId":" ","name":"A","kind":"allow_once"}])"), "",
       "permission option id and name must not be empty"},
      {parsed(R"([{"optionId":"a","name":"  ","kind":"allow_once"}])"), "",
       "permission option id and name must not be empty"},
      {Json::array({{{"optionId", long_id}, {"name", "A"}, {"kind", "allow_once"}}}), "",
       "permission option id and name must not be empty"},
      {parsed(
           R"([{"optionId":"a","name":"A","kind":"allow_once"},{"optionId":"a","name":"B","kind":"reject_once"}])"),
       "", "duplicate permission option id `a`"},
      {options_of(1), Json{{"_meta", {{"prompt", std::string(16385, 'p')}}}}.dump(),
       "permission request metadata exceeds the client safety limit"},
  };
  // Incremented before use, so the seven cases take the request ids 11 to 17 and stay clear of the
  // 20 used below.
  int id = 10;
  for (const auto& c : cases) {
    Json params = permission(c.meta);
    params["options"] = c.options;
    wire.request(++id, "session/request_permission", params);
    // Requests run as separate tasks. Waiting for this reply before sending the next request keeps
    // the warnings in the order of the table, which the comparison by index below relies on.
    EXPECT_EQ(wire.result(id), kCancelled) << c.error;
  }
  const auto warnings = logs.starting_with("ACP agent sent an invalid permission request");
  ASSERT_EQ(warnings.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NE(warnings[i].find(cases[i].error), std::string::npos) << warnings[i];
  }
  EXPECT_EQ(wire.registry->size(), 0u);

  // At the limits: shown. "a" and " a" are two ids.
  Json params = permission();
  params["options"] = options_of(100);
  // Exactly at the length limit, in a list that is exactly at the count limit of 100.
  params["options"][0]["optionId"] = std::string(256, 'i');
  params["options"][1]["optionId"] = " o1";
  wire.request(20, "session/request_permission", params);
  events::InteractionRequested requested;
  next_request_id(wire, &requested);
  EXPECT_EQ(requested.options.size(), 100u);
}

TEST(PermissionRequests, AutoApproveSelectsTheFirstAllowOnceOfAToolCallWithoutAPlan) {
  // The second argument turns auto-approve on for this connection.
  InteractionWire wire(std::make_shared<PendingInteractions>(), true);
  Json params = permission();
  // The order rules out simpler choices: the first option rejects, the first that allows is
  // allow_always, and the last allow_once is a2. Picking the first allow_once gives a1.
  params["options"] = parsed(
      R"([{"optionId":"r","name":"R","kind":"reject_once"},{"optionId":"aa","name":"AA","kind":"allow_always"},)"
      R"({"optionId":"a1","name":"A1","kind":"allow_once"},{"optionId":"a2","name":"A2","kind":"allow_once"}])");
  wire.request(1, "session/request_permission", params);
  EXPECT_EQ(wire.result(1), selected("a1"));
  // Without an allow_once option the request is not passed on to the user instead; it is
  // cancelled, still without an event.
  params["options"] = parsed(R"([{"optionId":"r","name":"R","kind":"reject_once"}])");
  wire.request(2, "session/request_permission", params);
  EXPECT_EQ(wire.result(2), kCancelled);
  // Neither of the two requests may have announced a tool call or a question. The 100 ms have to
  // run out in full when the test passes.
  EXPECT_FALSE(wire.next_event(100ms));

  // Without a tool call, and for a plan review, the user is asked.
  Json untooled = permission();
  untooled.erase("toolCall");
  wire.request(3, "session/request_permission", untooled);
  const std::string first = next_request_id(wire);
  // Sent while request 3 is still unanswered. The handlers release the interaction lock before
  // they wait, so a second interaction can be announced and both are registered at once; holding
  // the lock during the wait would block this one.
  wire.request(
      4, "session/request_permission",
      permission(
          R"({"toolCall":{"rawInput":{"plan":"1. build"}},"_meta":{"codex":{"kind":"plan_review"}}})"));
  events::InteractionRequested plan;
  next_request_id(wire, &plan);
  EXPECT_EQ(plan.kind, InteractionKind::PlanReview);
  EXPECT_EQ(wire.registry->size(), 2u);
  EXPECT_TRUE(respond_permission(*wire.registry, first, "allow", std::nullopt));
  EXPECT_EQ(wire.result(3), selected("allow"));
}

TEST(PermissionRequests, PlanReviewsTitlesAndPayloads) {
  InteractionWire wire;
  // A plan with the Codex kind in capitals: feedback supported, no tool call event.
  wire.request(
      1, "session/request_permission",
      permission(
          R"({"toolCall":{"rawInput":{"plan":"  1. build \n"}},"_meta":{"codex":{"kind":"PLAN_REVIEW"}}})"));
  // The very first event has to be the review, so it is read with next_event; a ToolCallStarted
  // ahead of it would fail the cast below.
  auto event = wire.next_event();
  ASSERT_TRUE(event);
  auto* plan = std::get_if<events::InteractionRequested>(&*event);
  ASSERT_TRUE(plan) << "a plan review sends no ToolCallStarted";
  EXPECT_EQ(plan->kind, InteractionKind::PlanReview);
  const Json& payload = plan->payload.get();
  // The plan is shown trimmed: "  1. build \n" becomes "1. build". The same trimming is why a plan
  // of blanks counts as no plan further down.
  EXPECT_EQ(payload["plan"], "1. build");
  EXPECT_EQ(payload["kind"], "plan_review");
  // Feedback is offered for the Codex marker but not for a tool call that is a plan review through
  // its switch_mode kind alone. The payload names the way of delivery because the reply to a
  // permission request carries the option and no text.
  EXPECT_EQ(payload["supportsFeedback"], true);
  EXPECT_EQ(payload["feedbackDelivery"], "follow_up_prompt");

  // The switch_mode tool kind: a plan review without feedback.
  wire.request(2, "session/request_permission",
               permission(R"({"toolCall":{"kind":"switch_mode","rawInput":{"plan":"do it"}}})"));
  events::InteractionRequested switched;
  next_request_id(wire, &switched);
  EXPECT_EQ(switched.kind, InteractionKind::PlanReview);
  EXPECT_EQ(switched.payload.get()["supportsFeedback"], false);
  EXPECT_FALSE(switched.payload.get().contains("feedbackDelivery"));

  // A blank plan is an ordinary permission.
  wire.request(
      3, "session/request_permission",
      permission(
          R"({"toolCall":{"rawInput":{"plan":"  "}},"_meta":{"codex":{"kind":"plan_review"}}})"));
  events::InteractionRequested plain;
  next_request_id(wire, &plain);
  // The marker in "_meta" does not make a plan review by itself; there has to be plan text as
  // well.
  EXPECT_EQ(plain.kind, InteractionKind::Permission);

  // No tool call: the title and the payload come from _meta.
  Json untooled =
      permission(R"({"_meta":{"prompt":7,"description":"Delete the cache?","tool":"rm"}})");
  untooled.erase("toolCall");
  wire.request(4, "session/request_permission", untooled);
  auto next = wire.next_event();
  ASSERT_TRUE(next);
  auto* asked = std::get_if<events::InteractionRequested>(&*next);
  ASSERT_TRUE(asked) << "no ToolCallStarted without a tool call";
  // "prompt" is the number 7 and cannot serve as a title, so "description" supplies it. The number
  // is still passed on unchanged in the payload.
  EXPECT_EQ(asked->title, "Delete the cache?");
  EXPECT_FALSE(asked->tool_call_id);
  // Json() is null: the missing tool call reads as null in the payload, next to the members taken
  // from "_meta".
  EXPECT_EQ(asked->payload.get()["toolCall"], Json());
  EXPECT_EQ(asked->payload.get()["prompt"], 7);
  EXPECT_EQ(asked->payload.get()["tool"], "rm");
  EXPECT_FALSE(asked->payload.get().contains("title"));
}

TEST(PermissionRequests, EndsWithoutAnAnswer) {
  LogCapture logs;
  // Kept outside the wire so that the test can move the registry's clock, close bindings and
  // insert entries of its own.
  auto registry = std::make_shared<PendingInteractions>();
  InteractionWire wire(registry);

  // Cancelled by the user: one Cancelled event, then the agent is told.
  wire.request(1, "session/request_permission", permission());
  const std::string cancelled = next_request_id(wire);
  // Cancelling takes the entry out of the registry and sends the close event. The handler wakes
  // afterwards, finds nothing left to expire and just replies to the agent, which is why one event
  // is sent and not two.
  ASSERT_TRUE(cancel_interaction(*registry, cancelled));
  EXPECT_EQ(cancel_interaction(*registry, cancelled).error(),
            "interaction not found or already resolved");
  EXPECT_EQ(wire.result(1), kCancelled);
  auto closed = next_closed(wire);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, InteractionCloseReason::Cancelled);
  EXPECT_FALSE(closed->selected_option_id);
  EXPECT_FALSE(wire.next_event(100ms)) << "the handler's expiry emits nothing more";

  // The deadline passes (a clock that reads 600 s minus 200 ms late).
  registry->set_clock_for_testing([] { return std::chrono::steady_clock::now() - 600s + 200ms; });
  // The deadline is the registry's clock plus 600 s: now - 600 s + 200 ms + 600 s lies 200 ms
  // ahead of the real time, so the handler gives up almost at once. The 10 s allowed for the reply
  // below are only slack for a slow machine.
  wire.request(2, "session/request_permission", permission());
  const std::string expired = next_request_id(wire);
  EXPECT_EQ(wire.result(2, 10s), kCancelled);
  closed = next_closed(wire);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->request_id, expired);
  // The agent gets the same cancelled reply for an expiry as for a user's cancellation; the reason
  // in the close event is where the interface can tell them apart.
  EXPECT_EQ(closed->reason, InteractionCloseReason::Expired);
  EXPECT_EQ(respond_permission(*registry, expired, "allow", std::nullopt).error(),
            "permission request not found or already resolved");
  // A null clock brings back the real one. The deadline is then 600 s ahead, less the moment that
  // passes between the two readings, hence the comparison with 599 s.
  registry->set_clock_for_testing(nullptr);
  EXPECT_GT(*registry->answer_deadline() - std::chrono::steady_clock::now(), 599s);
  // One second before the largest time point, adding 600 s would overflow. The registry reports no
  // deadline in that case rather than one that has wrapped round into the past.
  registry->set_clock_for_testing([] { return std::chrono::steady_clock::time_point::max() - 1s; });
  EXPECT_FALSE(registry->answer_deadline());
  // Left in place, this clock would give the requests below no deadline.
  registry->set_clock_for_testing(nullptr);

  // The binding ends: its three interactions are cancelled, another
  // binding's stays.
  for (int id = 3; id <= 5; ++id) {
    // All three are left unanswered, so that one close has several waiting handlers to wake.
    wire.request(id, "session/request_permission", permission());
    next_request_id(wire);
  }
  auto [other_tx, other_rx] = base::sync::fifo<RuntimeEvent>();
  // Put straight into the registry, with no request or handler behind it. Its binding,
  // "binding-2", is what has to keep it out of the close that follows.
  registry->insert("other", PendingInteraction{std::nullopt,
                                               std::nullopt,
                                               "binding-2",
                                               {},
                                               std::nullopt,
                                               other_tx,
                                               InteractionKind::Permission});
  // Interactions are closed by the binding they were registered under, here the one the wire's
  // requests belong to, and not by the agent's session id.
  registry->close_session_interactions("binding-1");
  for (int id = 3; id <= 5; ++id) EXPECT_EQ(wire.result(id), kCancelled);
  // The number and the reason of the close events are checked but not their request ids, so the
  // test does not depend on the order in which the three are closed.
  for (int n = 0; n < 3; ++n) {
    auto c = next_closed(wire);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->reason, InteractionCloseReason::Cancelled);
  }
  EXPECT_FALSE(wire.next_event(100ms));
  EXPECT_TRUE(registry->contains("other"));
  // No handler waits for this entry and would clean it up, so it has to go by hand before the
  // registry is expected to be empty.
  ASSERT_TRUE(registry->remove("other"));

  // A turn being cancelled, an agent session nobody routes, nobody
  // listening: cancelled at once.
  wire.route.set_prompt(PromptState::Cancelling);
  wire.request(6, "session/request_permission", permission());
  EXPECT_EQ(wire.result(6), kCancelled);
  // Put back before the next request, which would otherwise be cancelled for the state of the turn
  // and prove nothing about its unknown session.
  wire.route.set_prompt(PromptState::Prompting);
  wire.request(7, "session/request_permission", permission(R"({"sessionId":"elsewhere"})"));
  EXPECT_EQ(wire.result(7), kCancelled);
  // Here the route has no listener left, which the handler can see before it announces anything.
  // The test after this one covers a listener that vanishes unnoticed.
  wire.drop_listener();
  wire.request(8, "session/request_permission", permission());
  EXPECT_EQ(wire.result(8), kCancelled);
  EXPECT_EQ(registry->size(), 0u);

  // A terminal event nobody can receive is logged with its request id.
  auto [gone_tx, gone_rx] = base::sync::fifo<RuntimeEvent>();
  // Inserted while the receiver still exists. Moving that receiver into the inner block's local
  // then destroys it at the closing brace, leaving the entry with a sender that nobody reads.
  registry->insert("lonely", PendingInteraction{std::nullopt,
                                                std::nullopt,
                                                "binding-3",
                                                {},
                                                std::nullopt,
                                                gone_tx,
                                                InteractionKind::Permission});
  { auto drop = std::move(gone_rx); }
  // The entry is still registered, so resolving it tries to send a close event. The failed send
  // must end in a single log line that names the request, and must not stop the caller.
  registry->resolve("lonely");
  const auto failures = logs.starting_with("failed to emit ACP interaction terminal event");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("lonely"), std::string::npos);
}

TEST(PermissionRequests, AnAnnouncementThatCannotBeSentLeavesNoTrace) {
  InteractionWire wire;
  wire.events.reset();  // the listener went away without telling
  // The route still has its sender, so the handler takes the interface for present and finds out
  // when sending fails. The empty registry below shows that no entry stays behind, which nobody
  // could answer.
  wire.request(1, "session/request_permission", permission());
  EXPECT_EQ(wire.result(1), kCancelled);
  EXPECT_EQ(wire.registry->size(), 0u);
}

// ---------------------------------------------------------------- Qwen

Json qwen(const Json& questions, bool in_meta = true) {
  Json params = permission();
  params["toolCall"]["_meta"] = {{"qwenInteractionKind", "USER_QUESTION"}};
  if (in_meta) {
    params["toolCall"]["_meta"]["qwenQuestions"] = questions;
  } else {
    params["toolCall"]["rawInput"] = {{"questions", questions}};
  }
  return params;
}

TEST(QwenQuestionnaires, ShownAsQuestionsAndAnsweredByIndex) {
  InteractionWire wire(std::make_shared<PendingInteractions>(),
                       true);  // auto-approve never applies
  // The first question takes one choice; the second takes several and has no header. Together they
  // cover both ways of joining a free text with choices, and the defaults for members left out.
  const Json questions = parsed(
      R"([{"header":"Lang","question":"Which language?","options":[{"label":"C"},{"label":"Rust","description":"safe"}]},)"
      R"({"question":"Which tools?","multiSelect":true,"options":[{"label":"make"},{"label":"ninja"}]}])");
  wire.request(1, "session/request_permission", qwen(questions));
  auto event = wire.next_event();
  ASSERT_TRUE(event);
  auto* requested = std::get_if<events::InteractionRequested>(&*event);
  ASSERT_TRUE(requested) << "no ToolCallStarted for a questionnaire";
  EXPECT_EQ(requested->kind, InteractionKind::Questionnaire);
  EXPECT_EQ(requested->title, "Edit main.c");
  // Question ids are the positions as text, "0" and "1", and these come back as the keys of the
  // reply. A missing header turns into an empty title, a missing description into null, and an
  // option's value repeats its label.
  EXPECT_EQ(
      requested->payload.get(),
      parsed(
          R"({"kind":"ask_user_question","questions":[)"
          R"({"id":"0","title":"Lang","question":"Which language?","required":true,"inputType":"text","secret":false,)"
          R"("allowOther":true,"multiSelect":false,"options":[{"label":"C","description":null,"value":"C"},)"
          R"({"label":"Rust","description":"safe","value":"Rust"}]},)"
          R"({"id":"1","title":"","question":"Which tools?","required":true,"inputType":"text","secret":false,)"
          R"("allowOther":true,"multiSelect":true,"options":[{"label":"make","description":null,"value":"make"},)"
          R"({"label":"ninja","description":null,"value":"ninja"}]}]})"));
  const std::string id = requested->request_id;
  // Success and refusal both come back as text, so one comparison serves for either. The answers
  // pass through the same reading step as an interface's JSON would.
  auto answer = [&](QuestionnaireOutcome outcome, std::string_view answers) {
    auto list = read_questionnaire_answers(parsed(std::string(answers)));
    EXPECT_TRUE(list);
    auto done = respond_questionnaire(*wire.registry, id, outcome, *list);
    return done ? std::string("(answered)") : done.error();
  };
  // Each refusal must leave the questionnaire open, since all rows use the same request. Some rows
  // also fix which error wins: [1,1,9] is reported as a duplicate before the 9 is found out of
  // range, and a repeated question before the missing one. A text of blanks does not answer a
  // required question.
  const struct {
    QuestionnaireOutcome outcome;
    const char* answers;
    const char* error;
  } refusals[] = {
      {QuestionnaireOutcome::Declined, "[]", "unsupported outcome for a Qwen questionnaire"},
      {QuestionnaireOutcome::SkipInterview, "[]", "unsupported outcome for a Qwen questionnaire"},
      {QuestionnaireOutcome::Accepted, "[]", "question 0 is required"},
      {QuestionnaireOutcome::Accepted, R"([{"questionIndex":2}])",
       "question index 2 is out of range"},
      {QuestionnaireOutcome::Accepted, R"([{"questionIndex":0},{"questionIndex":0}])",
       "question index 0 was answered more than once"},
      {QuestionnaireOutcome::Accepted, R"([{"questionIndex":0,"selectedOptionIndexes":[1,1,9]}])",
       "option index 1 was selected more than once"},
      {QuestionnaireOutcome::Accepted, R"([{"questionIndex":0,"selectedOptionIndexes":[2]}])",
       "option index 2 is out of range for question 0"},
      {QuestionnaireOutcome::Accepted, R"([{"questionIndex":0,"selectedOptionIndexes":[0,1]}])",
       "question 0 only accepts one answer"},
      {QuestionnaireOutcome::Accepted,
       R"([{"questionIndex":0,"selectedOptionIndexes":[0]},{"questionIndex":1,"otherText":"  "}])",
       "question 1 is required"},
  };
  for (const auto& r : refusals) EXPECT_EQ(answer(r.outcome, r.answers), r.error) << r.answers;
  EXPECT_TRUE(wire.registry->contains(id)) << "a refused answer leaves it pending";

  // A free text replaces the single choice; on a multiple choice it follows
  // the labels, which keep the order they were picked in.
  EXPECT_EQ(answer(QuestionnaireOutcome::Accepted,
                   R"([{"questionIndex":1,"selectedOptionIndexes":[1,0],"otherText":" bazel "},)"
                   R"([0,[0],"Zig"]])"),
            "(answered)");
  // Question 1 picks options 1 and 0 and adds " bazel ", which gives "ninja, make, bazel".
  // Question 0 picks option 0, "C", but its text "Zig" takes its place. Its answer is in the array
  // form: index, options, text. The option id is the one the agent offered for submitting.
  EXPECT_EQ(wire.result(1), parsed(R"({"outcome":{"outcome":"selected","optionId":"allow"},)"
                                   R"("answers":{"0":"Zig","1":"ninja, make, bazel"}})"));
  auto closed = next_closed(wire);
  ASSERT_TRUE(closed);
  // The close event carries the outcome as its id, not the agent's "allow". Its name sums up the
  // answers in the order of the questions, although question 1 was answered first.
  EXPECT_EQ(closed->selected_option_id, "accepted");
  EXPECT_EQ(closed->selected_option_name, "Which language?: Zig\nWhich tools?: ninja, make, bazel");
  EXPECT_FALSE(closed->selected_option_kind);
  EXPECT_EQ(answer(QuestionnaireOutcome::Accepted, "[]"),
            "questionnaire not found or already resolved");

  // Questions from the raw input; cancelled answers the agent cancelled.
  wire.request(2, "session/request_permission", qwen(parsed(R"([{"question":"Go?"}])"), false));
  events::InteractionRequested raw;
  next_request_id(wire, &raw);
  EXPECT_EQ(raw.payload.get()["questions"][0]["options"], Json::array());
  // Answers that come with a cancellation are not checked: index 99 would be out of range for this
  // single question, yet the call succeeds.
  ASSERT_TRUE(
      respond_questionnaire(*wire.registry, raw.request_id, QuestionnaireOutcome::Cancelled,
                            *read_questionnaire_answers(parsed(R"([{"questionIndex":99}])"))));
  EXPECT_EQ(wire.result(2), kCancelled);
  closed = next_closed(wire);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, InteractionCloseReason::Cancelled);
}

TEST(QwenQuestionnaires, InvalidOnesAreCancelledWithAWarning) {
  LogCapture logs;
  InteractionWire wire;
  Json many = Json::array();
  // One question too many. Removing the one at index 64 below leaves the largest list that is
  // accepted, which is sent near the end of the test.
  for (int i = 0; i < 65; ++i) many.push_back({{"question", "Q" + std::to_string(i)}});
  Json sixty_four = many;
  sixty_four.erase(64);
  Json options = Json::array();
  for (int i = 0; i < 101; ++i) options.push_back({{"label", "L"}});
  Json no_submit = qwen(parsed(R"([{"question":"Q"}])"));
  no_submit["options"] = parsed(R"([{"optionId":"r","name":"R","kind":"reject_once"}])");
  // Marked as a questionnaire but with questions in neither place. The marker alone decides the
  // path: the request is refused as a questionnaire and not shown as an ordinary permission.
  Json neither = permission();
  neither["toolCall"]["_meta"] = {{"qwenInteractionKind", "user_question"}};
  const struct {
    Json params;
    std::string error;
  } cases[] = {
      {neither, "Qwen user_question is missing qwenQuestions"},
      {qwen(parsed(R"([{"header":"no question"}])")),
       "invalid Qwen questionnaire: missing field `question`"},
      {qwen(many), "Qwen questionnaire must contain between 1 and 64 questions"},
      {qwen(Json::array()), "Qwen questionnaire must contain between 1 and 64 questions"},
      {qwen(parsed(R"([{"question":"  "}])")),
       "Qwen questionnaire contains an invalid question or too many options"},
      {qwen(Json::array({{{"question", "Q"}, {"options", options}}})),
       "Qwen questionnaire contains an invalid question or too many options"},
      {no_submit, "Qwen questionnaire has no submit option"},
  };
  int id = 0;
  for (const auto& c : cases) {
    wire.request(++id, "session/request_permission", c.params);
    EXPECT_EQ(wire.result(id), kCancelled) << c.error;
  }
  const auto warnings = logs.starting_with("cancelling invalid Qwen questionnaire");
  ASSERT_EQ(warnings.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NE(warnings[i].find(cases[i].error), std::string::npos) << warnings[i];
  }
  // A refused questionnaire must not leave a tool call in the interface either, so no event of
  // whatever kind is expected.
  EXPECT_FALSE(wire.next_event(100ms));
  // 64 questions, and another kind text: a plain permission.
  wire.request(20, "session/request_permission", qwen(sixty_four));
  events::InteractionRequested shown;
  next_request_id(wire, &shown);
  EXPECT_EQ(shown.payload.get()["questions"].size(), 64u);
  Json other = qwen(parsed(R"([{"question":"Q"}])"));
  // One letter longer than the recognised kind. The questions are then ignored and the request
  // takes the ordinary path, so a near match is not refused.
  other["toolCall"]["_meta"]["qwenInteractionKind"] = "user_questions";
  wire.request(21, "session/request_permission", other);
  events::InteractionRequested plain;
  next_request_id(wire, &plain);
  EXPECT_EQ(plain.kind, InteractionKind::Permission);
}

// ---------------------------------------------------------------- forms

Json form(const Json& requested, std::string_view mode = "form") {
  Json params = {
      {"sessionId", "s1"}, {"toolCallId", "t9"}, {"message", "Set up the project"}, {"mode", mode}};
  if (mode == "form") params["requestedSchema"] = requested;
  if (mode == "url") {
    params["elicitationId"] = "e1";
    params["url"] = "https://example.test/login";
  }
  return params;
}

TEST(ElicitationRequests, AFormIsAnsweredWithTypedContent) {
  InteractionWire wire;
  // The properties are written out of name order and cover a field with a length limit, a number,
  // a choice with a separate free-text field, a list, a secret and a boolean, so each kind of
  // check and conversion meets one field.
  wire.request(
      1, "elicitation/create",
      form(parsed(
          R"({"title":"Project","properties":{)"
          R"("name":{"type":"string","minLength":2},)"
          R"("count":{"type":"integer","maximum":9},)"
          R"("kind":{"type":"string","enum":["lib","app"]},)"
          R"("kindOther":{"type":"string","_meta":{"codex":{"isOtherAnswer":true,"questionId":"kind"}}},)"
          R"("tags":{"type":"array","maxItems":2,"items":{"type":"string","enum":["x","y","z"]}},)"
          R"("token":{"type":"string","_meta":{"codex":{"isSecret":true}}},)"
          R"("opt":{"type":"boolean"}},"required":["name","token"]})")));
  events::InteractionRequested requested;
  const std::string id = next_request_id(wire, &requested);
  EXPECT_EQ(requested.kind, InteractionKind::Questionnaire);
  EXPECT_EQ(requested.title, "Project");
  EXPECT_EQ(requested.tool_call_id, "t9");
  EXPECT_EQ(requested.payload.get()["kind"], "elicitation_form");
  // Questions by id: count, kind, name, opt, tags, token.
  std::vector<std::string> ids;
  for (const auto& q : requested.payload.get()["questions"]) ids.push_back(q["id"]);
  // Seven properties give six questions: "kindOther" names "kind" as its question and becomes that
  // question's free text. The positions in this sorted list are the question indexes used in the
  // answers below, from 0 for count to 5 for token.
  EXPECT_EQ(ids, (std::vector<std::string>{"count", "kind", "name", "opt", "tags", "token"}));
  // The id holds the question and the option: count, question 0, has no options, so the first one
  // belongs to kind, question 1.
  EXPECT_EQ(requested.options.front().id, "answer:1:0");

  auto answer = [&](QuestionnaireOutcome outcome, std::string_view answers) {
    auto done = respond_questionnaire(*wire.registry, id, outcome,
                                      *read_questionnaire_answers(parsed(std::string(answers))));
    return done ? std::string("(answered)") : done.error();
  };
  // Fields are checked in question order and the first error is reported. With no answers that is
  // name (2) and not token (5). Rows that aim at question 3 or 4 therefore bring a valid name
  // along, while the rows for count (0) can do without.
  const struct {
    const char* answers;
    const char* error;
  } refusals[] = {
      {"[]", "required elicitation field `name` is missing"},
      {R"([{"questionIndex":6}])", "question index 6 is out of range"},
      {R"([{"questionIndex":0,"otherText":"12"}])", "integer is above maximum 9"},
      {R"([{"questionIndex":0,"otherText":"1.5"}])", "elicitation value is not an integer"},
      {R"([{"questionIndex":2,"otherText":"a"}])", "string is shorter than minimum length 2"},
      {R"([{"questionIndex":2,"otherText":"ok"},{"questionIndex":3,"otherText":"yes"}])",
       "question 3 does not allow a free-form answer"},
      {R"([{"questionIndex":2,"otherText":"ok"},{"questionIndex":3,"selectedOptionIndexes":[0,1]}])",
       "question 3 only accepts one answer"},
      {R"([{"questionIndex":2,"otherText":"ok"},{"questionIndex":4,"selectedOptionIndexes":[0,1,2]}])",
       "too many elicitation selections; maximum is 2"},
      {R"([{"questionIndex":2,"otherText":"ok"},{"questionIndex":4,"selectedOptionIndexes":[3]}])",
       "option index 3 is out of range for question 4"},
      {R"([{"questionIndex":2,"otherText":"ok"}])",
       "required elicitation field `token` is missing"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(answer(QuestionnaireOutcome::Accepted, r.answers), r.error) << r.answers;
  EXPECT_EQ(answer(QuestionnaireOutcome::ChatAboutThis, "[]"),
            "plan-only questionnaire action used for a standard elicitation");
  // "+7" is read as the integer 7 and " Ada " is trimmed. For kind both a choice and a text are
  // given: the text wins, goes to kindOther, and kind itself is left out. Tags [2,0] give z and x
  // in the order picked, and option 1 of opt means false. The answers are in mixed order, as their
  // indexes alone place them.
  EXPECT_EQ(
      answer(
          QuestionnaireOutcome::Accepted,
          R"([{"questionIndex":5,"otherText":"s3cret"},{"questionIndex":2,"otherText":" Ada "},)"
          R"({"questionIndex":1,"otherText":"cli","selectedOptionIndexes":[0]},)"
          R"({"questionIndex":3,"selectedOptionIndexes":[1]},{"questionIndex":4,"selectedOptionIndexes":[2,0]},)"
          R"({"questionIndex":0,"otherText":"+7"}])"),
      "(answered)");
  // Content keyed by field id in sorted order; the free text of "kind" goes
  // to its free-text field.
  EXPECT_EQ(base::json::compact(*wire.result(1)),
            R"({"action":"accept","content":{"count":7,"kindOther":"cli","name":"Ada","opt":false,)"
            R"("tags":["z","x"],"token":"s3cret"}})");
  auto closed = next_closed(wire);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->selected_option_id, "accepted");
  // The summary keeps what the user typed, "+7", where the content has the number 7, and puts the
  // text "cli" under kind. The six characters of the token appear as six bullets, so the secret
  // does not get into an event that may be displayed.
  EXPECT_EQ(closed->selected_option_name,
            "count: +7\nkind: cli\nname: Ada\nopt: false\ntags: z, x\ntoken: "
            "\u2022\u2022\u2022\u2022\u2022\u2022");
}

TEST(ElicitationRequests, DeclinedCancelledAndRefusedForms) {
  LogCapture logs;
  InteractionWire wire;
  const Json simple = parsed(R"({"properties":{"a":{"type":"string"}}})");
  wire.request(1, "elicitation/create", form(simple));
  std::string id = next_request_id(wire);
  // A form may be declined, unlike the Qwen and Grok questionnaires, which refuse this outcome.
  // The agent can tell "decline" from the "cancel" it gets for the next request.
  ASSERT_TRUE(respond_questionnaire(*wire.registry, id, QuestionnaireOutcome::Declined, {}));
  EXPECT_EQ(wire.result(1), parsed(R"({"action":"decline"})"));
  auto closed = next_closed(wire);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->selected_option_id, "declined");
  EXPECT_EQ(closed->selected_option_name, "");

  wire.request(2, "elicitation/create", form(simple));
  id = next_request_id(wire);
  ASSERT_TRUE(cancel_interaction(*wire.registry, id));
  EXPECT_EQ(wire.result(2), parsed(R"({"action":"cancel"})"));

  // The URL mode is declined unseen, an invalid form too, with warnings.
  wire.request(3, "elicitation/create", form(simple, "url"));
  EXPECT_EQ(wire.result(3), parsed(R"({"action":"decline"})"));
  Json many = Json::object();
  // One property more than a form may have; they are otherwise valid, so nothing else can be the
  // reason for the refusal.
  for (int i = 0; i < 65; ++i) many["p" + std::to_string(i)] = {{"type", "string"}};
  wire.request(4, "elicitation/create", form(Json{{"properties", many}}));
  EXPECT_EQ(wire.result(4), parsed(R"({"action":"decline"})"));
  // Once the JSON escape is read, the pattern is (x)\1, a group followed by a back-reference to
  // it. The form is refused before it is shown, not when an answer is first matched.
  wire.request(5, "elicitation/create",
               form(parsed(R"({"properties":{"a":{"type":"string","pattern":"(x)\\1"}}})")));
  EXPECT_EQ(wire.result(5), parsed(R"({"action":"decline"})"));
  EXPECT_EQ(logs.starting_with("ACP agent requested an unsupported elicitation mode").size(), 1u);
  const auto declined = logs.starting_with("declining invalid ACP elicitation form");
  ASSERT_EQ(declined.size(), 2u);
  // The replies were awaited one by one, so the first warning belongs to request 4 and the second
  // to request 5.
  EXPECT_NE(declined[0].find("elicitation form must contain between 1 and 64 properties"),
            std::string::npos);
  EXPECT_NE(declined[1].find("has an invalid pattern"), std::string::npos);

  // A request scoped to no session, or to another process's session: cancel.
  Json request_scoped = form(simple);
  request_scoped.erase("sessionId");
  request_scoped.erase("toolCallId");
  request_scoped["requestId"] = 4;
  wire.request(6, "elicitation/create", request_scoped);
  EXPECT_EQ(wire.result(6), parsed(R"({"action":"cancel"})"));
  Json elsewhere = form(simple);
  elsewhere["sessionId"] = "not-ours";
  wire.request(7, "elicitation/create", elsewhere);
  EXPECT_EQ(wire.result(7), parsed(R"({"action":"cancel"})"));
  EXPECT_EQ(wire.registry->size(), 0u);
}

// ---------------------------------------------------------------- Grok

TEST(GrokRequests, PlanReviewWithItsThreeChoices) {
  // Auto-approve is on and the review is still put to the user: it applies to permission requests,
  // and this one comes by a method of its own.
  InteractionWire wire(std::make_shared<PendingInteractions>(), true);
  wire.request(1, "_x.ai/exit_plan_mode",
               parsed(R"({"sessionId":"s1","toolCallId":"t2","planContent":"1. a"})"));
  events::InteractionRequested review;
  std::string id = next_request_id(wire, &review);
  EXPECT_EQ(review.kind, InteractionKind::PlanReview);
  // The event has no title, while the payload checked below carries the fixed text "Plan review".
  EXPECT_FALSE(review.title);
  EXPECT_EQ(review.tool_call_id, "t2");
  EXPECT_EQ(review.options, grok_plan_review_options());
  EXPECT_EQ(review.payload.get(),
            parsed(R"({"sessionId":"s1","toolCallId":"t2","planContent":"1. a",)"
                   R"("kind":"plan_review","title":"Plan review","supportsFeedback":true})"));
  // "cancelled" is here an option the user picks, not a cancelled interaction. Feedback does reach
  // the agent in this reply, trimmed from " add tests " to "add tests", whereas a permission
  // request's reply leaves it out.
  ASSERT_TRUE(respond_permission(*wire.registry, id, "cancelled", " add tests "));
  EXPECT_EQ(wire.result(1), parsed(R"({"outcome":"cancelled","feedback":"add tests"})"));

  wire.request(2, "_x.ai/exit_plan_mode", parsed(R"({"sessionId":"s1"})"));
  next_request_id(wire, &review);
  EXPECT_EQ(review.payload.get()["planContent"], Json());
  // Feedback of blanks trims to nothing, and the reply then leaves the member out instead of
  // sending an empty text.
  ASSERT_TRUE(respond_permission(*wire.registry, review.request_id, "approved", "   "));
  EXPECT_EQ(wire.result(2), parsed(R"({"outcome":"approved"})"));

  wire.request(3, "_x.ai/exit_plan_mode", parsed(R"({"sessionId":"s1"})"));
  id = next_request_id(wire);
  // An interaction torn down from outside gives the same "cancelled" outcome as the user's choice,
  // but without feedback.
  wire.registry->close_session_interactions("binding-1");
  EXPECT_EQ(wire.result(3), parsed(R"({"outcome":"cancelled"})"));
  wire.request(4, "_x.ai/exit_plan_mode", parsed(R"({"sessionId":"unknown"})"));
  EXPECT_EQ(wire.result(4), parsed(R"({"outcome":"cancelled"})"));
}

TEST(GrokRequests, AskUserQuestionnaires) {
  LogCapture logs;
  InteractionWire wire;
  // "mode":"plan" is what makes the chat and skip outcomes valid later on. The three questions
  // cover a single choice with a preview, a multiple choice, and one with no options that takes
  // text alone.
  const Json plan_request = parsed(
      R"({"sessionId":"s1","mode":"plan","questions":[)"
      R"({"question":"Database?","options":[{"label":"SQLite","preview":"file db"},{"label":"Postgres","description":"server"}]},)"
      R"({"question":"Extras?","multiSelect":true,"options":[{"label":"a"},{"label":"b"},{"label":"c"}]},)"
      R"({"question":"Notes?"}]})");
  wire.request(1, "_x.ai/ask_user_question", plan_request);
  events::InteractionRequested asked;
  std::string id = next_request_id(wire, &asked);
  EXPECT_EQ(asked.title, "Database?");
  std::vector<std::string> ids;
  for (const auto& option : asked.options) ids.push_back(option.id);
  // The options of all questions share one flat list, and each id tells question and option apart.
  // "Notes?" has no options and adds nothing to the list.
  EXPECT_EQ(ids, (std::vector<std::string>{"answer:0:0", "answer:0:1", "answer:1:0", "answer:1:1",
                                           "answer:1:2"}));
  EXPECT_EQ(asked.options[1].description, "server");
  EXPECT_EQ(asked.payload.get()["kind"], "ask_user_question");
  EXPECT_EQ(asked.payload.get()["mode"], "plan");

  auto answer = [&](const std::string& request, QuestionnaireOutcome outcome,
                    std::string_view answers) {
    auto done = respond_questionnaire(*wire.registry, request, outcome,
                                      *read_questionnaire_answers(parsed(std::string(answers))));
    return done ? std::string("(answered)") : done.error();
  };
  // The announced options look like those of a permission request, but picking one that way is
  // refused, with the same text as for an unknown request.
  EXPECT_EQ(respond_permission(*wire.registry, id, "answer:0:0", std::nullopt).error(),
            "permission request not found or already resolved");
  EXPECT_EQ(answer(id, QuestionnaireOutcome::Declined, "[]"),
            "decline is only valid for a standard elicitation");
  // On a single choice a text counts as a further answer, so an option together with a text is
  // refused. In a Qwen questionnaire the text would replace the choice.
  EXPECT_EQ(answer(id, QuestionnaireOutcome::Accepted,
                   R"([{"questionIndex":0,"selectedOptionIndexes":[0],"otherText":"x"}])"),
            "question 0 only accepts one answer");
  EXPECT_EQ(answer(id, QuestionnaireOutcome::Accepted, R"([{"questionIndex":3}])"),
            "question index 3 is out of range");
  EXPECT_EQ(answer(id, QuestionnaireOutcome::Accepted,
                   R"([{"questionIndex":1,"selectedOptionIndexes":[2,2]}])"),
            "option index 2 was selected more than once");
  // Options [2,0] come back as "a","c", in the order of the options and not as picked. The text on
  // the multiple choice becomes a trimmed note beside the labels, and the blank text for "Notes?"
  // counts as no answer and is left out. The preview "file db" comes from the chosen option.
  // Answers are keyed by the question's text.
  EXPECT_EQ(
      answer(
          id, QuestionnaireOutcome::Accepted,
          R"([{"questionIndex":1,"selectedOptionIndexes":[2,0],"otherText":"  and d "},)"
          R"({"questionIndex":0,"selectedOptionIndexes":[0]},{"questionIndex":2,"otherText":"   "}])"),
      "(answered)");
  EXPECT_EQ(
      wire.result(1),
      parsed(R"({"outcome":"accepted","answers":{"Database?":["SQLite"],"Extras?":["a","c"]},)"
             R"("annotations":{"Database?":{"preview":"file db"},"Extras?":{"notes":"and d"}}})"));
  auto closed = next_closed(wire);
  ASSERT_TRUE(closed);
  // The summary follows the order in which the answers were given, so "Extras?" comes before
  // "Database?", and it lists the note behind the labels.
  EXPECT_EQ(closed->selected_option_name, "Extras?: a, c, and d\nDatabase?: SQLite");

  // In plan mode the plan actions give partial answers.
  wire.request(2, "_x.ai/ask_user_question", plan_request);
  id = next_request_id(wire);
  // Not every question has to be answered for this outcome. A question answered by text alone is
  // passed on as "Other"; the text "later" itself does not appear in the reply.
  EXPECT_EQ(answer(id, QuestionnaireOutcome::ChatAboutThis,
                   R"([{"questionIndex":2,"otherText":"later"}])"),
            "(answered)");
  EXPECT_EQ(wire.result(2),
            parsed(R"({"outcome":"chat_about_this","partial_answers":{"Notes?":"Other"}})"));

  // In the default mode they are refused; cancelled cancels.
  Json default_request = plan_request;
  // A request without a mode counts as the default mode, where the plan actions are refused and
  // the interaction stays open for the next answer.
  default_request.erase("mode");
  wire.request(3, "_x.ai/ask_user_question", default_request);
  id = next_request_id(wire);
  EXPECT_EQ(answer(id, QuestionnaireOutcome::SkipInterview, "[]"),
            "plan-only questionnaire action used outside plan mode");
  // Index 9 does not exist among three questions, but answers that come with a cancellation are
  // not checked.
  EXPECT_EQ(answer(id, QuestionnaireOutcome::Cancelled, R"([{"questionIndex":9}])"), "(answered)");
  EXPECT_EQ(wire.result(3), parsed(R"({"outcome":"cancelled"})"));

  // No questions: cancelled at once with a warning.
  wire.request(4, "_x.ai/ask_user_question", parsed(R"({"sessionId":"s1"})"));
  EXPECT_EQ(wire.result(4), parsed(R"({"outcome":"cancelled"})"));
  EXPECT_EQ(logs.starting_with("Grok sent an empty ask_user_question questionnaire").size(), 1u);
}

TEST(GrokAnswers, RepliesFromAnswers) {
  // "Q" appears twice because replies are keyed by the question's text. When both are answered,
  // the later value takes the place of the first, ahead of "M", while the note from the first
  // stays. "M" has an option with a preview to show that a multiple choice does not report it.
  const std::vector<GrokQuestion> questions = {
      {"Q",
       false,
       {{"one", std::nullopt, "p1", std::nullopt}, {"two", std::nullopt, "p2", std::nullopt}},
       std::nullopt},
      {"M",
       true,
       {{"x", std::nullopt, "px", std::nullopt}, {"y", std::nullopt, std::nullopt, std::nullopt}},
       std::nullopt},
      {"Q", false, {{"again", std::nullopt, std::nullopt, std::nullopt}}, std::nullopt},
  };
  // Calls the conversion directly, without a connection or a registry. The result is compared as
  // text, so the order of the members counts too.
  const auto reply = [&](QuestionnaireOutcome outcome, std::string_view answers) {
    return base::json::compact(grok_ask_user_response_json(grok_answers_to_response(
        questions, {outcome, *read_questionnaire_answers(parsed(std::string(answers)))})));
  };
  // Grok's questions are not required: accepting with no answers is valid. The empty "answers"
  // object stays, while "annotations" is left out when there are none.
  EXPECT_EQ(reply(QuestionnaireOutcome::Accepted, "[]"), R"({"outcome":"accepted","answers":{}})");
  EXPECT_EQ(
      reply(QuestionnaireOutcome::Accepted, R"([{"questionIndex":0,"selectedOptionIndexes":[1]}])"),
      R"({"outcome":"accepted","answers":{"Q":["two"]},"annotations":{"Q":{"preview":"p2"}}})");
  // A multi-select question has no preview; the same text later replaces
  // the value in its first place.
  EXPECT_EQ(
      reply(
          QuestionnaireOutcome::Accepted,
          R"([{"questionIndex":1,"selectedOptionIndexes":[1,0]},{"questionIndex":0,"otherText":" why "},)"
          R"({"questionIndex":2,"selectedOptionIndexes":[0]}])"),
      R"({"outcome":"accepted","answers":{"Q":["again"],"M":["x","y"]},"annotations":{"Q":{"notes":"why"}}})");
  // Partial answers are a single text for each question, not a list: options [1,0] become "x, y",
  // again in the order of the options.
  EXPECT_EQ(reply(QuestionnaireOutcome::SkipInterview,
                  R"([{"questionIndex":1,"selectedOptionIndexes":[1,0]}])"),
            R"({"outcome":"skip_interview","partial_answers":{"M":"x, y"}})");
  EXPECT_EQ(reply(QuestionnaireOutcome::ChatAboutThis, "[]"),
            R"({"outcome":"chat_about_this","partial_answers":{}})");
  EXPECT_EQ(reply(QuestionnaireOutcome::Cancelled, "[]"), R"({"outcome":"cancelled"})");
}

TEST(QuestionnaireAnswers, ReadAsObjectsOrArrays) {
  // An answer may be an object, whose unknown members are ignored, or an array of index, options
  // and text. The array may stop early: [3] stands for question 3 with no options and no text.
  auto read =
      read_questionnaire_answers(parsed(R"([{"questionIndex":1,"extra":true},[2,[0,1],"t"],[3]])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<AcpQuestionnaireAnswer>{
                       {1, {}, std::nullopt}, {2, {0, 1}, "t"}, {3, {}, std::nullopt}}));
  // A fourth element is an error, unlike an additional member in the object form.
  EXPECT_FALSE(read_questionnaire_answers(parsed(R"([[1,[],"t",4]])")));
  // The index is the one member that cannot be left out, since nothing else ties an answer to its
  // question.
  EXPECT_EQ(read_questionnaire_answers(parsed(R"([{"otherText":"t"}])")).error().message,
            "missing field `questionIndex`");
  // An unknown outcome is refused with the list of accepted names instead of falling back to one
  // of them.
  EXPECT_EQ(read_questionnaire_outcome(parsed(R"("maybe")")).error().message,
            "unknown variant `maybe`, expected one of `accepted`, `declined`, `chat_about_this`, "
            "`skip_interview`, `cancelled`");
}

}  // namespace
}  // namespace tarsk::acp
