// The answer commands against the scripted SDK agent: during a real turn
// the agent asks for a permission, a Qwen questionnaire, a Codex plan
// review, a form, a URL form, a Grok plan review and a Grok questionnaire,
// and sends what the client must refuse; the interface's answers go through
// the commands, and the agent's report shows what it received on the wire
// (the SDK parses every reply with its schemas).

#include "app/commands/acp/acp_interaction_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "acp-client/runtime/interaction_answers.hpp"
#include "acp-client/runtime/interactions.hpp"
#include "acp-client/runtime/notification_router.hpp"
#include "acp-client/testing/agent_harness.hpp"
#include "acp-client/testing/interaction_wire.hpp"
#include "app/testing/command_fixture.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using testing::parsed;

class AcpInteractionCommandsTest : public command_testing::CommandTest {
 protected:
  // A fatal assertion in the base SetUp only leaves that function; the wrapper makes this one stop
  // too, before commands are added to a fixture that is not ready.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(acp_interaction_commands());
  }
};

// Needs no agent process: the first checks fail on an unknown id or on the arguments, the last
// ones use an in-process wire on the same registry as the commands.
TEST_F(AcpInteractionCommandsTest, ArgumentsAndRefusals) {
  // Each command has its own text for an unknown request. `feedback` is left out here, which must
  // not count as an argument error.
  EXPECT_EQ(error("acp_respond_permission", {{"requestId", "r"}, {"optionId", "o"}}),
            "permission request not found or already resolved");
  EXPECT_EQ(error("acp_cancel_interaction", {{"requestId", "r"}}),
            "interaction not found or already resolved");
  EXPECT_EQ(error("acp_respond_questionnaire",
                  {{"requestId", "r"}, {"outcome", "accepted"}, {"answers", Json::array()}}),
            "questionnaire not found or already resolved");
  EXPECT_EQ(error("acp_respond_questionnaire",
                  {{"requestId", "r"}, {"outcome", "maybe"}, {"answers", Json::array()}}),
            "invalid args `outcome` for command `acp_respond_questionnaire`: unknown variant "
            "`maybe`, expected one "
            "of `accepted`, `declined`, `chat_about_this`, `skip_interview`, `cancelled`");
  EXPECT_EQ(error("acp_respond_questionnaire", {{"requestId", "r"}, {"outcome", "accepted"}}),
            "invalid args `answers` for command `acp_respond_questionnaire`: command "
            "acp_respond_questionnaire missing "
            "required key answers");
  // An answer written as an array instead of an object: its four elements are more than an answer
  // takes, so the length is refused.
  EXPECT_EQ(error("acp_respond_questionnaire", {{"requestId", "r"},
                                                {"outcome", "accepted"},
                                                {"answers", parsed(R"([[0,[],"x",1]])")}}),
            "invalid args `answers` for command `acp_respond_questionnaire`: invalid length 4, "
            "expected fewer "
            "elements in array");

  // Over a wire in process: a permission answered by the command, the
  // refused option leaving it pending.
  acp::testing::InteractionWire wire(acp::pending_interactions());
  wire.request(
      1, "session/request_permission",
      parsed(
          R"({"sessionId":"s1","options":[{"optionId":"ok","name":"OK","kind":"allow_once"}]})"));
  auto requested = wire.next_request();
  ASSERT_TRUE(requested);
  // A wrong option gives the same text as an unknown request, so this check alone does not show
  // that the request survived; the accepted call that follows does.
  EXPECT_EQ(
      error("acp_respond_permission", {{"requestId", requested->request_id}, {"optionId", "nope"}}),
      "permission request not found or already resolved");
  // An explicit null for `feedback` is accepted just like a missing key.
  EXPECT_EQ(ok("acp_respond_permission",
               {{"requestId", requested->request_id}, {"optionId", "ok"}, {"feedback", nullptr}}),
            Json());
  EXPECT_EQ(wire.result(1), parsed(R"({"outcome":{"outcome":"selected","optionId":"ok"}})"));
}

// Answers each interaction of the scripted turn as a user would.
class ScriptedUser {
 public:
  // What the command answered, or its error.
  std::string answer(const acp::events::InteractionRequested& r,
                     std::function<Json(const std::string&, const Json&)> call) {
    // The order of the branches matters: each one relies on the earlier ones having taken their
    // cases, and the Qwen questionnaire at the end is whatever is left.
    const Json& payload = r.payload.get();
    const Json id = r.request_id;
    const std::string kind = payload.value("kind", "");
    if (r.kind == acp::InteractionKind::Permission) {
      seen.push_back("permission:" + r.title.value_or(""));
      return call("acp_respond_permission",
                  {{"requestId", id}, {"optionId", "allow"}, {"feedback", " looks fine "}})
          .dump();
    }
    // Both plan reviews share one kind and differ in their payload. This test must come first,
    // since the next branch takes every other plan review and reads "plan".
    if (r.kind == acp::InteractionKind::PlanReview && payload.contains("planContent")) {
      seen.push_back("grok-plan:" + payload["planContent"].get<std::string>());
      return call("acp_respond_permission", {{"requestId", id},
                                             {"optionId", "cancelled"},
                                             {"feedback", "add a rollback step"}})
          .dump();
    }
    if (r.kind == acp::InteractionKind::PlanReview) {
      seen.push_back("codex-plan:" + payload["plan"].get<std::string>());
      return call("acp_respond_permission", {{"requestId", id}, {"optionId", "approve"}}).dump();
    }
    if (kind == "elicitation_form") {
      seen.push_back("form:" + payload["message"].get<std::string>());
      // The answers are deliberately out of form order (1, 2, 0, 3): they are matched by
      // questionIndex, not by position. Index 2 answers with the text "3", which the agent must
      // receive as the number 3.
      return call(
                 "acp_respond_questionnaire",
                 {{"requestId", id},
                  {"outcome", "accepted"},
                  {"answers",
                   parsed(
                       R"([{"questionIndex":1,"otherText":"tarsk"},{"questionIndex":2,"otherText":"3"},)"
                       R"({"questionIndex":0,"selectedOptionIndexes":[0]},{"questionIndex":3,"otherText":"hunter2"}])")}})
          .dump();
    }
    // Only the payload tells the two remaining questionnaires apart: the one with a "sessionId" is
    // Grok's. Its empty otherText must add nothing to the selected option.
    if (payload.contains("sessionId")) {
      seen.push_back("grok-ask:" + r.title.value_or(""));
      return call("acp_respond_questionnaire",
                  {{"requestId", id},
                   {"outcome", "accepted"},
                   {"answers",
                    parsed(R"([{"questionIndex":0,"selectedOptionIndexes":[0],"otherText":""}])")}})
          .dump();
    }
    seen.push_back("qwen:" + payload["questions"][0]["question"].get<std::string>());
    return call("acp_respond_questionnaire",
                {{"requestId", id},
                 {"outcome", "accepted"},
                 {"answers", parsed(R"([{"questionIndex":0,"selectedOptionIndexes":[1]}])")}})
        .dump();
  }

  // One entry for each interaction in order of arrival; its size also drives the test's event
  // loop.
  std::vector<std::string> seen;
};

// Two threads take part: one waits for the prompt's reply, while the test's own thread drains the
// events and answers each request, which lets the turn go on.
TEST_F(AcpInteractionCommandsTest, AScriptedAgentReceivesExactlyTheValidatedAnswers) {
  if (!acp::testing::acp_sdk_folder())
    GTEST_SKIP() << "the ACP SDK test peer is not installed (scripts/setup)";
  auto router = std::make_shared<acp::NotificationRouter>();
  auto handlers = std::make_shared<acp::RuntimeInteractionHandlers>(acp::pending_interactions());
  acp::testing::AgentUnderTest agent(acp::testing::sdk_agent("interactions"), router, handlers);
  acp::NotificationWorker worker(std::move(*agent.notifications), router, agent.metadata);
  auto started = agent.wait_started();
  ASSERT_TRUE(started);
  ASSERT_EQ(started->kind, acp::AgentStartupStatus::Kind::Ready) << started->text;
  const auto connection = *agent.connection->copy();

  // The session opens as the runtime opens it: captured, then routed.
  acp::SessionRoute route = acp::SessionRoute::fresh("sdk-binding");
  // The sink is installed before capture begins, and capture begins before the session is
  // requested: the session id is known only from the reply, so the flush below needs that id to
  // hand over what came earlier.
  auto [events_tx, events_rx] = base::sync::fifo<acp::RuntimeEvent>();
  route.event_sink->install(events_tx);
  router->begin_capture(route);
  auto opened = connection.request("session/new", parsed(R"({"cwd":"/tmp","mcpServers":[]})"))
                    .wait(base::sync::Wait::within(30s));
  ASSERT_TRUE(opened) << opened.error().display();
  const std::string session_id = (*opened)["sessionId"];
  router->flush_session_notifications(session_id, route);

  // The reply comes only when the turn ends, and the turn waits for the answers given below.
  // Waiting for it on this thread would block both sides until the time-out.
  auto prompt = std::async(std::launch::async, [&] {
    return connection
        .request("session/prompt", Json{{"sessionId", session_id},
                                        {"prompt", parsed(R"([{"type":"text","text":"go"}])")}})
        .wait(base::sync::Wait::within(120s));
  });
  ScriptedUser user;
  std::vector<std::string> texts;
  std::vector<std::string> closed;
  const auto call = [this](const std::string& command, const Json& args) {
    return ok(command, args);
  };
  // Six interactions reach the user; the URL form and the refused requests
  // never do.
  while (user.seen.size() < 6 || closed.size() < 6) {
    auto event = events_rx.recv(base::sync::Wait::within(60s));
    ASSERT_TRUE(event) << "the turn stalled after " << user.seen.size() << " interactions";
    if (auto* text = std::get_if<acp::events::AgentText>(&*event)) texts.push_back(text->text);
    if (auto* requested = std::get_if<acp::events::InteractionRequested>(&*event)) {
      // Every successful answer command returns null, which dumps as "null".
      EXPECT_EQ(user.answer(*requested, call), "null");
    }
    if (auto* ended = std::get_if<acp::events::InteractionClosed>(&*event)) {
      // Recorded as "reason:option id:option name", with empty parts for an interaction that
      // closed without a selected option.
      closed.push_back(std::string(acp::close_reason_text(ended->reason)) + ":" +
                       ended->selected_option_id.value_or("") + ":" +
                       ended->selected_option_name.value_or(""));
    }
  }
  auto finished = prompt.get();
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(user.seen,
            (std::vector<std::string>{"permission:Edit main.c", "qwen:Which language?",
                                      "codex-plan:1. write tests", "form:Project settings",
                                      "grok-plan:1. build\n2. ship", "grok-ask:Database?"}))
      << "the URL form is never shown";
  EXPECT_EQ(texts, std::vector<std::string>{"Working on it"});
  // Index 3 is the form, the fourth interaction. The secret is shown as six bullets although
  // "hunter2" has seven characters, so the mask does not reveal its length; the agent still
  // receives the real value, as checked below.
  EXPECT_EQ(closed[3],
            "selected:accepted:ci: true\nname: tarsk\nretries: 3\ntoken: "
            "\u2022\u2022\u2022\u2022\u2022\u2022");

  const Json& report = (*finished)["_meta"]["report"];
  // A report entry without a "result" yields null, which matches none of the expected values.
  const auto result = [&](const char* name) { return report[name].value("result", Json()); };
  // The feedback sent with this answer does not appear in the reply.
  EXPECT_EQ(result("permission"),
            parsed(R"({"outcome":{"outcome":"selected","optionId":"allow"}})"));
  // The user picked option index 1 of question 0; the reply carries that option's label under the
  // question's index. The "allow" option id is filled in by the client, not by the user.
  EXPECT_EQ(
      result("qwen"),
      parsed(R"({"outcome":{"outcome":"selected","optionId":"allow"},"answers":{"0":"Rust"}})"));
  EXPECT_EQ(result("codexPlan"),
            parsed(R"({"outcome":{"outcome":"selected","optionId":"approve"}})"));
  EXPECT_EQ(
      result("form"),
      parsed(
          R"({"action":"accept","content":{"ci":true,"name":"tarsk","retries":3,"token":"hunter2"}})"));
  EXPECT_EQ(result("urlForm"), parsed(R"({"action":"decline"})"));
  EXPECT_EQ(result("planReview"),
            parsed(R"({"outcome":"cancelled","feedback":"add a rollback step"})"));
  // Here answers are keyed by the question's text, and the annotation is added by the client,
  // since the user sent only an index.
  EXPECT_EQ(result("askUser"), parsed(R"({"outcome":"accepted","answers":{"Database?":["SQLite"]},)"
                                      R"("annotations":{"Database?":{"preview":"one file"}}})"));
  // Requests refused without asking the user still get a well-formed reply: "cancelled" for these
  // three, "decline" for the oversized form.
  for (const char* refused : {"tooManyQwenQuestions", "tooManyOptions", "otherSession"}) {
    EXPECT_EQ(result(refused), parsed(R"({"outcome":{"outcome":"cancelled"}})")) << refused;
  }
  EXPECT_EQ(result("tooManyProperties"), parsed(R"({"action":"decline"})"));
  // The registry is shared by the whole process, so an entry left behind would outlive this test.
  EXPECT_EQ(acp::pending_interactions()->size(), 0u);
}

}  // namespace
}  // namespace tarsk::app
