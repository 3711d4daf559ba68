// The permission and ask-user callbacks of agent runs, answered through the
// real commands, over a migrated database with agent sessions.
#include "app/commands/agent/agent_permission.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/commands/agent/agent_answers.hpp"
#include "app/commands/agent/agent_ask_user.hpp"
#include "app/commands/agent/agent_session_commands.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "cadrel-kit/tools/askuser.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using cadrel::PermissionDecision;

// Folds kind and message into one string, so a single comparison checks both. Any kind other than
// Deny reads as "allow".
std::string decision_text(const PermissionDecision& d) {
  return d.kind == PermissionDecision::Kind::Deny ? "deny: " + d.message : "allow";
}

// Runs the callback on a second thread while the test thread plays the user: it reads the emitted
// request and answers it through the registered commands, or ends the wait in another way.
class AgentPermissionTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // Stops here if the base set-up failed, since the lines below rely on its database and
    // application state.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    // Set before any context is made, because context() takes over app_ together with its event
    // sink.
    app_.events = &events_;
    add_commands(agent_answer_commands());
    add_commands(agent_session_commands());
    // Links in the temporary path are resolved first, so that paths built from workspace_ compare
    // equal to resolved ones. canonical needs an existing path, hence "ws" is appended afterwards
    // and then created.
    workspace_ = std::filesystem::canonical(db_.dir().path()) / "ws";
    std::filesystem::create_directories(workspace_);
    // Two conversations, so that an approval given in one can be checked against the other. No
    // agent session is inserted, which leaves the run's own mode in force until set_mode is
    // called.
    for (const char* id : {"c1", "c2"}) {
      db_.exec(
          "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
          "VALUES ('" +
          std::string(id) + "', 'T', 'm', 'p', 1000, 1000)");
    }
  }

  // Goes through the real command, so the mode the callback reads is the one a user's change would
  // store.
  void set_mode(const std::string& conversation, const std::string& mode) {
    ok("agent_update_session", {{"conversationId", conversation}, {"permissionMode", mode}});
  }

  // Each call builds a new context over the same state, as separate runs would. The cancel token
  // is taken from cancel_ at this moment; a context made earlier keeps following the old source
  // after cancel_ is replaced.
  std::shared_ptr<AgentPermissionContext> context(const std::string& conversation = "c1") {
    auto c = std::make_shared<AgentPermissionContext>();
    c->app = app_;
    c->state = state_;
    c->conversation_id = conversation;
    c->working_directory = workspace_.string();
    // Needs the workspace folder to exist already, which SetUp sees to.
    c->confinement = agent::workspace_confinement(c->working_directory, nullptr);
    c->cancel = cancel_.get_token();
    c->tool_display_names = std::make_shared<ToolDisplayNames>(
        ToolDisplayNames{{"mcp__abc__echo__123", "MCP · srv · echo"}});
    // The cell starts empty, which shows up as "" in a request and as NULL in the row.
    c->assistant_message_id = std::make_shared<AssistantMessageIdCell>();
    return c;
  }

  std::string inside(const std::string& name) { return (workspace_ / name).string(); }

  // A question blocks its caller, so it has to run on another thread. The arguments are copied
  // into the lambda because that thread may still use them after ask has returned. A future from
  // std::async also waits in its destructor, so a test must end each question it starts.
  std::future<PermissionDecision> ask(std::shared_ptr<AgentPermissionContext> c, std::string tool,
                                      Json input, std::stop_token abandon = {}) {
    return std::async(std::launch::async, [c, tool, input, abandon] {
      return agent_permission_callback(*c, tool, input, abandon);
    });
  }

  // The next event of that name (waits up to 10 s for it).
  Json next_event(const std::string& name) {
    // seen_ counts the events already handed out under each name, so successive calls return
    // successive events even if several have arrived. 1000 rounds of 10 ms make the 10 s.
    for (int i = 0; i < 1000; ++i) {
      auto named = events_.named(name);
      if (named.size() > seen_[name]) return *base::json::parse(named[seen_[name]++].payload);
      std::this_thread::sleep_for(10ms);
    }
    // Does not stop the test by itself; the caller gets a null value and goes on.
    ADD_FAILURE() << "no event " << name;
    return nullptr;
  }

  // In the order the questions were asked, since rowid grows with each insert.
  std::vector<std::string> approvals() {
    return db_.column("SELECT approval_status FROM tool_executions ORDER BY rowid");
  }
  std::size_t pending() {
    return state_->pending_agent_permissions.with([](auto& map) { return map.size(); });
  }

  platform::RecordingEventSink events_;
  // How many events of each name next_event has returned so far.
  std::map<std::string, std::size_t> seen_;
  std::filesystem::path workspace_;
  // A stop cannot be taken back, so a test that goes on after cancelling assigns a new source
  // here.
  std::stop_source cancel_;
};

// Calls the callback directly on the test thread, which works only because no case here leads to a
// question; one that did would block the test.
TEST_F(AgentPermissionTest, DecidesWithoutAskingWhereTheRulesAllow) {
  // A sibling of the workspace, so it lies just outside the folder.
  const std::string outside = (workspace_.parent_path() / "elsewhere.txt").string();
  static const struct {
    const char* mode;
    const char* tool;
    bool path_inside;
    const char* expected;
  } cases[] = {
      {"full_access", "Bash", false, "allow"},
      {"full_access", "Write", false, "allow"},
      {"default", "Read", true, "allow"},
      {"default", "Glob", true, "allow"},
      {"accept_edits", "Edit", true, "allow"},
      {"accept_edits", "mcp__abc__echo__123", true, "allow"},
      {"default", "Read", false, "deny: "},
      {"accept_edits", "Edit", false, "deny: "},
  };
  for (const auto& c : cases) {
    set_mode("c1", c.mode);
    const std::string path = c.path_inside ? inside("a.txt") : outside;
    // The same path goes in under both keys and a command is added, so one input serves every tool
    // in the table. For Edit in accept-edits mode the mode alone would allow the call; with the
    // outside path the scope check refuses it first.
    Json input = {{"file_path", path}, {"path", path}, {"command", "ls"}};
    auto decision = agent_permission_callback(*context(), c.tool, input, {});
    const std::string text = decision_text(decision);
    EXPECT_TRUE(text.starts_with(c.expected)) << c.mode << " " << c.tool << ": " << text;
    // A path-scope refusal comes before any question.
    if (text != "allow") {
      EXPECT_NE(text.find("outside working directory"), std::string::npos);
    }
  }
  // Counts events of every name, so this also rules out an update of the run's pendingPermission.
  EXPECT_EQ(events_.size(), 0u);
  EXPECT_TRUE(approvals().empty());

  // A run cancelled already is refused before anything else.
  cancel_.request_stop();
  EXPECT_EQ(decision_text(agent_permission_callback(*context(), "Read", Json::object(), {})),
            "deny: Agent cancelled");
}

// WebFetch is a read, never asked for, except for this machine and private
// networks: then every mode that asks anything asks (accepting edits grants
// no access to local services), and only the user's approval or full access
// lets the call reach them.
TEST_F(AgentPermissionTest, AFetchOfThisMachineIsAskedForInEveryModeThatAsks) {
  // Both are literal addresses, and nothing is fetched: only the permission callback runs, not the
  // tool.
  const Json local = {{"url", "http://127.0.0.1:9/admin"}};
  const Json web = {{"url", "http://93.184.216.34/page"}};
  for (const char* mode : {"default", "accept_edits"}) {
    set_mode("c1", mode);
    auto plain = agent_permission_callback(*context(), "WebFetch", web, {});
    EXPECT_EQ(decision_text(plain), "allow") << mode;
    // Allowed by mode and not by the user, so the call carries no leave for local services.
    EXPECT_FALSE(plain.local_network) << mode;

    auto waiting = ask(context(), "WebFetch", local);
    Json request = next_event("agent-permission-request");
    EXPECT_EQ(request["toolName"], "WebFetch");
    EXPECT_EQ(request["input"], local);
    // "allow_once" matters here: "allow_always" would be remembered for c1, and the round in
    // accept-edits mode would then wait in vain for a second request.
    ok("agent_approve",
       {{"conversationId", "c1"}, {"toolUseId", request["toolUseId"]}, {"decision", "allow_once"}});
    auto approved = waiting.get();
    EXPECT_EQ(decision_text(approved), "allow") << mode;
    EXPECT_TRUE(approved.local_network) << mode;
  }
  set_mode("c1", "full_access");
  auto granted = agent_permission_callback(*context(), "WebFetch", local, {});
  EXPECT_EQ(decision_text(granted), "allow");
  EXPECT_TRUE(granted.local_network);
  // One row for each of the two questions. The public fetches and the full-access call were never
  // asked about and left none.
  EXPECT_EQ(approvals(), (std::vector<std::string>{"approved", "approved"}));
}

TEST_F(AgentPermissionTest, TheModeIsReadFromTheSessionAtEveryCall) {
  auto c = context();
  // Differs from the default on purpose: were the fallback not used, this Bash call would be asked
  // for and the test would block.
  c->run_mode = agent::PermissionMode::FullAccess;
  // No session row: the run's mode.
  EXPECT_EQ(decision_text(agent_permission_callback(*c, "Bash", Json::object(), {})), "allow");
  // Creates the session row, which from now on outweighs the run's full access.
  set_mode("c1", "default");
  auto waiting = ask(c, "Bash", {{"command", "ls"}});
  Json request = next_event("agent-permission-request");
  EXPECT_EQ(request["riskLevel"], "execute");
  ok("agent_approve",
     {{"conversationId", "c1"}, {"toolUseId", request["toolUseId"]}, {"decision", "allow_once"}});
  EXPECT_EQ(decision_text(waiting.get()), "allow");
  // Changed during the run: the next call follows it.
  set_mode("c1", "full_access");
  EXPECT_EQ(decision_text(agent_permission_callback(*c, "Bash", Json::object(), {})), "allow");
  // Only the call made in default mode was asked for, so only that one has a row.
  EXPECT_EQ(approvals(), std::vector<std::string>{"approved"});
}

TEST_F(AgentPermissionTest, AsksRecordsAndMapsEachAnswer) {
  auto c = context();
  const std::string file = inside("a.txt");
  // The order counts: the table's rows are compared with these in sequence, and a later query
  // picks the MCP case by its rowid. A case that ends in a remembered approval would silence later
  // ones for the same tool.
  static const struct {
    const char* tool;
    const char* decision;
    const char* expected;
    const char* risk;
    const char* shown;
    const char* row;
  } cases[] = {
      {"Edit", "allow_once", "allow", "write", "Edit", "approved"},
      {"Bash", "deny", "deny: User denied permission", "execute", "Bash", "denied"},
      {"Bash", "allow_always", "deny: Persistent allow is not permitted for execute tools",
       "execute", "Bash", "denied"},
      {"mcp__abc__echo__123", "allow_always",
       "deny: Persistent allow is not permitted for execute tools", "execute", "MCP · srv · echo",
       "denied"},
      // Not remembered: asked again.
      {"Bash", "allow_once", "allow", "execute", "Bash", "approved"},
  };
  std::vector<std::string> rows;
  for (const auto& k : cases) {
    Json input = {{"file_path", file}, {"command", "ls"}};
    auto waiting = ask(c, k.tool, input);
    Json request = next_event("agent-permission-request");
    const std::string id = request["toolUseId"];
    // "perm_" has 5 characters and a UUID in its usual text form 36, together 41.
    EXPECT_EQ(id.size(), 41u);
    // Comparing the text and not the parsed value checks the order of the keys as well. The
    // workspace path goes through compact so that it is escaped in the same way.
    EXPECT_EQ(base::json::compact(request),
              R"({"conversationId":"c1","assistantMessageId":"","toolUseId":")" + id +
                  R"(","toolName":")" + k.shown + R"(","input":)" + base::json::compact(input) +
                  R"(,"riskLevel":")" + k.risk + R"(","workingDirectory":)" +
                  base::json::compact(Json(workspace_.string())) + "}");
    // Free of a race: the row is inserted before the event goes out, and the answer is sent only
    // further down.
    EXPECT_EQ(db_.value("SELECT approval_status FROM tool_executions ORDER BY rowid DESC LIMIT 1"),
              "pending");
    ok("agent_approve", {{"conversationId", "c1"}, {"toolUseId", id}, {"decision", k.decision}});
    EXPECT_EQ(decision_text(waiting.get()), k.expected) << k.tool << " " << k.decision;
    rows.push_back(k.row);
  }
  EXPECT_EQ(approvals(), rows);
  // One distinct line stands for all five rows. The callback changes only approval_status, so the
  // separate status column is still "pending" after the answers.
  EXPECT_EQ(db_.column("SELECT DISTINCT server_id || '|' || status || '|' || "
                       "IFNULL(message_id, 'NULL') FROM tool_executions"),
            std::vector<std::string>{"__agent_sdk__|pending|NULL"});
  // The fourth case is the MCP tool; its row keeps the display name, not the name the engine calls
  // it by.
  EXPECT_EQ(db_.column("SELECT tool_name FROM tool_executions WHERE rowid = 4"),
            std::vector<std::string>{"MCP · srv · echo"});
  EXPECT_EQ(pending(), 0u);
}

// The approval is stored under the conversation id, so it must hold for a new context of c1 and
// must not reach c2.
TEST_F(AgentPermissionTest, AllowAlwaysIsRememberedPerConversationForWriteTools) {
  const Json input = {{"file_path", inside("a.txt")}, {"content", "x"}};
  auto waiting = ask(context(), "Write", input);
  Json request = next_event("agent-permission-request");
  ok("agent_approve",
     {{"conversationId", "c1"}, {"toolUseId", request["toolUseId"]}, {"decision", "allow_always"}});
  EXPECT_EQ(decision_text(waiting.get()), "allow");

  // A later run of the same conversation: no question, no row.
  auto later = context();
  later->assistant_message_id = std::make_shared<AssistantMessageIdCell>("m-1");
  // Called without a second thread: a remembered tool returns at once, and a question here would
  // hang the test.
  EXPECT_EQ(decision_text(agent_permission_callback(*later, "Write", input, {})), "allow");
  EXPECT_EQ(events_.named("agent-permission-request").size(), 1u);
  EXPECT_EQ(approvals(), std::vector<std::string>{"approved"});

  // Another conversation asks again; its request names the message held now.
  auto other = context("c2");
  other->assistant_message_id = std::make_shared<AssistantMessageIdCell>("m-2");
  // Without a folder the call is not restricted: no path scope applies, no confinement is
  // demanded, and the request leaves its key out. Write is still asked for, since c2 has no
  // session row and its run mode is the default.
  other->working_directory.clear();
  other->confinement.reset();
  auto asked = ask(other, "Write", input);
  request = next_event("agent-permission-request");
  EXPECT_EQ(request["assistantMessageId"], "m-2");
  EXPECT_FALSE(request.contains("workingDirectory"));
  EXPECT_EQ(db_.value("SELECT message_id FROM tool_executions WHERE conversation_id = 'c2'"),
            "m-2");
  // An answer the commands would refuse, and a request taken out unanswered.
  auto entry = state_->pending_agent_permissions.with(
      [&](auto& map) { return map.at(request["toolUseId"].get<std::string>()); });
  // Sent straight into the channel, past the checks of agent_approve, to reach the branch for
  // unknown answers.
  entry->sender->send("maybe");
  EXPECT_EQ(decision_text(asked.get()), "deny: Unknown decision: maybe");
  auto dropped = ask(other, "Write", input);
  request = next_event("agent-permission-request");
  // Drops the map's hold on the entry, so the channel closes and the wait ends as Closed, not as
  // Cancelled.
  state_->pending_agent_permissions.with([](auto& map) { map.clear(); });
  EXPECT_EQ(decision_text(dropped.get()), "deny: Permission request cancelled");
  EXPECT_EQ(approvals(), (std::vector<std::string>{"approved", "denied", "denied"}));
}

TEST_F(AgentPermissionTest, AWaitThatEndsUnansweredLeavesNoEntryAndADeniedRow) {
  // Cancelled while waiting.
  auto waiting = ask(context(), "Bash", {{"command", "ls"}});
  Json request = next_event("agent-permission-request");
  EXPECT_EQ(pending(), 1u);
  // Stops the run's own token, the one handed to the context when it was made.
  cancel_.request_stop();
  EXPECT_EQ(decision_text(waiting.get()), "deny: Agent cancelled");
  EXPECT_EQ(pending(), 0u);
  // An answer that comes too late finds no entry and is reported as an error.
  EXPECT_EQ(
      error("agent_approve", {{"conversationId", "c1"},
                              {"toolUseId", request["toolUseId"]},
                              {"decision", "allow_once"}}),
      "No pending permission request for tool_use_id: " + request["toolUseId"].get<std::string>());

  // Given up by the engine's executor (its abort wins the race): the call is
  // answered "Tool aborted" and the wait cleans up after itself.
  cancel_ = std::stop_source();
  std::stop_source abort;
  cadrel::ToolContext tool_context;
  tool_context.abort = abort.get_token();
  // Uses the wrapped form that the engine receives, so the abort travels through the executor as
  // it does in a run.
  auto callback = make_agent_permission_callback(context());
  auto outcome = std::async(std::launch::async, [&] {
    return cadrel::run_tool_with_abort(tool_context, "tu1", "Bash", {{"command", "ls"}}, nullptr,
                                       {}, callback, 100ms);
  });
  request = next_event("agent-permission-request");
  abort.request_stop();
  auto answered = outcome.get();
  ASSERT_EQ(answered.content.size(), 1u);
  EXPECT_EQ(std::get<cadrel::ToolResultText>(answered.content[0]).text, "Tool aborted");
  // The entry goes as soon as the wait sees the abort; the row follows once
  // the wait has unwound.
  for (int i = 0; i < 500 && (pending() != 0 || approvals().back() == "pending"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pending(), 0u);
  // The first row comes from the cancelled wait, the second from the abandoned one; both ended
  // without an answer.
  EXPECT_EQ(approvals(), (std::vector<std::string>{"denied", "denied"}));
  EXPECT_EQ(
      error("agent_approve", {{"conversationId", "c1"},
                              {"toolUseId", request["toolUseId"]},
                              {"decision", "allow_once"}}),
      "No pending permission request for tool_use_id: " + request["toolUseId"].get<std::string>());
}

TEST(ToolInputPreview, CutsAboveFiveHundredBytes) {
  const std::string five_hundred(500, 'a');
  // Exactly 500 bytes is still within the limit and comes back unchanged; one byte more brings the
  // cut.
  EXPECT_EQ(tool_input_preview(five_hundred), five_hundred);
  EXPECT_EQ(tool_input_preview(five_hundred + "b"), five_hundred + "…");
  // 200 three-byte characters: above 500 bytes, below 500 characters.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "字";
  EXPECT_EQ(tool_input_preview(wide), wide + "…");
  std::string longer;
  for (int i = 0; i < 600; ++i) longer += "字";
  // The first 500 characters of three bytes each are 1500 bytes, so the cut falls between two
  // characters.
  EXPECT_EQ(tool_input_preview(longer), longer.substr(0, 1500) + "…");
}

// Builds on the permission fixture for its events, its cancel source and its answer commands; the
// questions here wait in a registry of their own.
class AgentAskUserTest : public AgentPermissionTest {
 protected:
  std::shared_ptr<AgentAskContext> ask_context() {
    auto c = std::make_shared<AgentAskContext>();
    c->app = app_;
    c->state = state_;
    c->conversation_id = "c1";
    c->assistant_message_id = std::make_shared<AssistantMessageIdCell>();
    c->cancel = cancel_.get_token();
    return c;
  }
  // The questions to the user that are still open.
  std::size_t asks() {
    return state_->pending_agent_asks.with([](auto& map) { return map.size(); });
  }
};

// Goes through the tool object and not the bare callback, so the reading of the options and the
// wrapping of the answer as a result are covered too.
TEST_F(AgentAskUserTest, TheQuestionToolWaitsForTheAnswer) {
  auto c = ask_context();
  c->assistant_message_id->set("m-1");
  auto tool = cadrel::make_ask_user_tool(make_agent_ask_user_callback(c));
  cadrel::ToolContext tool_context;
  // Without options the event carries null. The empty answer in the second case must come back as
  // a normal result and not as an error.
  static const struct {
    const char* input;
    const char* options;
    const char* answer;
  } cases[] = {
      {R"({"question":"Which?"})", "null", "b"},
      {R"({"question":"Which?","options":["a","b"]})", R"(["a","b"])", ""},
  };
  for (const auto& k : cases) {
    // Captures by reference, which holds because result.get() below ends the task before this
    // round's variables go away.
    auto result = std::async(std::launch::async,
                             [&] { return tool->call(*base::json::parse(k.input), tool_context); });
    Json event = next_event("agent-ask-user");
    const std::string id = event["askId"];
    EXPECT_EQ(id.size(), 40u);
    EXPECT_EQ(base::json::compact(event),
              R"({"conversationId":"c1","assistantMessageId":"m-1","askId":")" + id +
                  R"(","question":"Which?","options":)" + k.options + "}");
    ok("agent_respond_ask", {{"askId", id}, {"answer", k.answer}});
    auto answered = result.get();
    ASSERT_TRUE(answered);
    EXPECT_FALSE(answered->is_error);
    // at and std::get throw if the result is empty or its first part is not text, which fails the
    // test.
    EXPECT_EQ(std::get<cadrel::ToolResultText>(answered->content.at(0)).text, k.answer);
  }
  EXPECT_EQ(asks(), 0u);
  // Asking the user is no approval, so it leaves no row in tool_executions.
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM tool_executions"), "0");
}

TEST_F(AgentAskUserTest, CancellationAndAbandonmentEndTheWait) {
  auto c = ask_context();
  auto waiting = std::async(std::launch::async,
                            [&] { return agent_ask_user_callback(*c, "q", std::nullopt, {}); });
  Json event = next_event("agent-ask-user");
  EXPECT_EQ(event["assistantMessageId"], "");
  cancel_.request_stop();
  EXPECT_EQ(waiting.get().error(), "Agent cancelled");
  EXPECT_EQ(asks(), 0u);
  EXPECT_EQ(error("agent_respond_ask", {{"askId", event["askId"]}, {"answer", "late"}}),
            "No pending ask request for ask_id: " + event["askId"].get<std::string>());

  // Cancelled already: still shown, and ends at once.
  EXPECT_EQ(agent_ask_user_callback(*c, "again", std::nullopt, {}).error(), "Agent cancelled");
  EXPECT_EQ(next_event("agent-ask-user")["question"], "again");
  EXPECT_EQ(asks(), 0u);

  // The engine gives up on the call.
  cancel_ = std::stop_source();
  // A new context is needed because `c` still holds the token of the stopped source.
  auto fresh = ask_context();
  std::stop_source abort;
  auto abandoned = std::async(std::launch::async, [&] {
    return agent_ask_user_callback(*fresh, "q", std::nullopt, abort.get_token());
  });
  next_event("agent-ask-user");
  EXPECT_EQ(asks(), 1u);
  abort.request_stop();
  // Checks only that the call failed, not with which text.
  EXPECT_FALSE(abandoned.get());
  EXPECT_EQ(asks(), 0u);

  // A channel closed without an answer.
  auto closed = std::async(std::launch::async,
                           [&] { return agent_ask_user_callback(*fresh, "q", std::nullopt, {}); });
  next_event("agent-ask-user");
  // Clearing the registry drops the entry with its sender, which the waiting side sees as a closed
  // channel.
  state_->pending_agent_asks.with([](auto& map) { map.clear(); });
  EXPECT_EQ(closed.get().error(), "Ask user channel closed");
}

}  // namespace
}  // namespace tarsk::app
