// Tool permissions and questions of built-in agent runs in the real
// program: a loopback OpenAI-style service scripted to call Bash, Write,
// Read outside the working folder and AskUserQuestion (chosen by a marker
// in the user's text), answered through agent_approve and
// agent_respond_ask over the bridge, with the rows read from the program's
// database file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/text.hpp"

namespace tarsk {
namespace {

using testing::count_of;

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::FakeConnection;
using testing::FakeHttpServer;

// Runs built-in agent turns against a scripted model service and checks when the user is asked
// before a tool runs. A test puts a marker in its prompt, serve_permission_scenarios finds it in
// the request and streams the matching tool call, and the test answers any request the program
// raises over the bridge. The tool's result goes back to the service in the next request, which
// ends the turn with the text Done. The two globals bring values known only at run time to the
// service, so each must be set before a prompt that uses it is sent.
std::string g_permission_work_dir;
std::string g_mcp_tool;  // the engine name of server-everything's echo

// Builds one streamed chunk in the OpenAI chat format. Without `finish` the finish_reason key is
// left out, so a content or tool-call chunk does not end the choice.
std::string frame(const Json& delta, const char* finish = nullptr) {
  Json choice = {{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return base::json::compact(Json{{"choices", Json::array({choice})}});
}

// The tool call the model makes for a scenario's marker, and after how
// many answered calls it stops calling.
struct Scenario {
  const char* marker;
  const char* tool;
  Json arguments;
  int calls;
};

// Built anew for each request because the work folder and the MCP tool name are set by the tests.
// The MCP entry points into g_mcp_tool, so the list must not be kept across an assignment to that
// string.
std::vector<Scenario> scenarios() {
  return {
      {"SCN_BASH", "Bash", {{"command", "echo hi"}}, 1},
      {"SCN_TWICE", "Bash", {{"command", "echo twice"}}, 2},
      {"SCN_WRITE",
       "Write",
       {{"file_path", g_permission_work_dir + "/out.txt"}, {"content", "agent\n"}},
       1},
      {"SCN_OUTSIDE", "Read", {{"file_path", "/etc/hostname"}}, 1},
      {"SCN_ASK",
       "AskUserQuestion",
       {{"question", "Which color?"}, {"options", {"red", "blue"}}},
       1},
      {"SCN_MCP", g_mcp_tool.c_str(), {{"message", "from the model"}}, 1},
  };
}

// Works out each answer from the request body alone and keeps no state between requests. For
// SCN_TWICE the first request holds 0 answered calls and gets call_0, the next holds 1 and gets
// call_1, and the third holds 2, no longer below `calls`, and gets Done.
void serve_permission_scenarios(FakeConnection& conn) {
  while (auto request = conn.read_request()) {
    const std::string& body = request->body;
    // Title requests are turned away before the marker search, so a marker quoted in one cannot
    // start a tool call.
    if (body.find("title generator") != std::string::npos) {
      conn.respond(404, "{}", {{"Content-Type", "application/json"}});
      continue;
    }
    conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    // The scenario of this run: the marker of the latest prompt; only the
    // calls answered after it count.
    const std::vector<Scenario> all = scenarios();
    // Points into `all`, which has to live as long as this pointer is used.
    const Scenario* scenario = nullptr;
    std::size_t at = 0;
    for (const auto& s : all) {
      // A body can carry earlier prompts too, so the last position of each marker is compared and
      // the furthest wins: after a SCN_BASH run, the SCN_TWICE prompt stands later and is chosen.
      const auto found = body.rfind(s.marker);
      if (found != std::string::npos && (!scenario || found > at)) {
        scenario = &s;
        at = found;
      }
    }
    // True while another tool call is due. Counting from `at` leaves out the results of earlier
    // runs, and a body without a marker gives false before `scenario` is dereferenced.
    const bool called = scenario && static_cast<int>(count_of(
                                        body.substr(at), "\"tool_call_id\"")) < scenario->calls;
    if (called) {
      const int answered = static_cast<int>(count_of(body.substr(at), "\"tool_call_id\""));
      // The whole call goes out in one chunk, its arguments as JSON packed in a string, as the
      // chat format has it. The id takes the number of answered calls, which keeps the ids of one
      // run apart.
      conn.write_sse(frame({{"tool_calls",
                             {{{"index", 0},
                               {"id", "call_" + std::to_string(answered)},
                               {"type", "function"},
                               {"function",
                                {{"name", scenario->tool},
                                 {"arguments", base::json::compact(scenario->arguments)}}}}}}}));
      // The finish reason tool_calls, rather than stop, tells the client to run the tool and send
      // its result.
      conn.write_sse(frame(Json::object(), "tool_calls"));
    }
    if (!called) {
      conn.write_sse(frame({{"content", "Done"}}));
      conn.write_sse(frame(Json::object(), "stop"));
    }
    conn.write_sse("[DONE]");
    // Ends the chunked body, so that the same connection can carry the next request.
    conn.end_chunks();
  }
}

// The usual course of a test is conversation(), query(), then next() for each awaited event, with
// approve() answering permission requests in between.
class AgentPermissionE2eTest : public testing::ProgramTest {
 protected:
  AgentPermissionE2eTest() : upstream_(serve_permission_scenarios) {}

  void SetUp() override {
    // Made canonical because tests compare it as text with the workingDirectory the program
    // reports, and a temporary folder may be reached through a symbolic link.
    g_permission_work_dir = std::filesystem::canonical(work_.path()).string();
    ASSERT_NO_FATAL_FAILURE(start());
    provider_ = ok("create_provider", {{"input",
                                        {{"name", "Fake"},
                                         {"provider_type", "custom"},
                                         {"api_host", upstream_.url("/v1")},
                                         {"enabled", true}}}})["id"];
    ok("save_models", {{"providerId", provider_},
                       {"models",
                        {{{"provider_id", provider_},
                          {"model_id", "m"},
                          {"name", "m"},
                          {"model_type", "Chat"},
                          {"capabilities", {"TextChat", "FunctionCalling"}},
                          {"enabled", true}}}}});
    ok("add_provider_key", {{"providerId", provider_}, {"rawKey", "sk-test"}});
    // Opened before any query, so the reader is in place when a run sends its first event.
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events.has_value());
    events_ = std::move(*events);
  }

  // A conversation in agent mode, default permissions, in the work folder.
  std::string conversation() {
    const std::string id = ok("create_conversation",
                              {{"title", "t"}, {"modelId", "m"}, {"providerId", provider_}})["id"];
    ok("agent_update_session",
       {{"conversationId", id}, {"cwd", g_permission_work_dir}, {"permissionMode", "default"}});
    return id;
  }
  void query(const std::string& conversation, const std::string& prompt) {
    ok("agent_query", {{"conversationId", conversation},
                       {"prompt", prompt},
                       {"providerId", provider_},
                       {"modelId", "m"},
                       {"enabledMcpServerIds", Json::array()}});
  }
  // The conversation's next event named `name`, skipping others.
  Json next(const std::string& conversation, const std::string& name) {
    // Frames that do not match are dropped for good, so calls must follow the order in which
    // events arrive. The conversation is looked for as text because some payloads spell the key
    // conversationId and others conversation_id. The search ends after 400 frames, or when a wait
    // of 20 seconds brings none.
    for (int i = 0; i < 400; ++i) {
      auto f = events_->next_event(20s);
      if (!f || !*f) break;
      if ((*f)->event == name && (*f)->data.find(conversation) != std::string::npos) {
        return base::json::parse((*f)->data).value();
      }
    }
    ADD_FAILURE() << "no " << name;
    // The failure recorded above does not stop the test, so the caller gets an empty object.
    return Json::object();
  }
  void approve(const std::string& conversation, const Json& request, const std::string& decision) {
    ok("agent_approve", {{"conversationId", conversation},
                         {"toolUseId", request["toolUseId"]},
                         {"decision", decision}});
  }
  std::vector<std::string> approvals(const std::string& conversation) {
    auto conn = open_program_database();
    // Rows come in the order they were inserted. Calls that ran without a request have a null
    // status and are left out, so the length of the result tells how many requests were made.
    return testing::query_column(conn,
                                 "SELECT approval_status FROM tool_executions WHERE "
                                 "conversation_id = '" +
                                     conversation +
                                     "' AND approval_status IS NOT NULL ORDER BY rowid");
  }

  testing::TempDir work_;
  FakeHttpServer upstream_;
  std::string provider_;
  std::unique_ptr<platform::SseClient> events_;
};

TEST_F(AgentPermissionE2eTest, BashAsksAndCannotBeAllowedForGood) {
  const std::string id = conversation();
  query(id, "SCN_BASH run it");
  Json request = next(id, "agent-permission-request");
  std::vector<std::string> keys;
  for (const auto& [key, value] : request.items()) keys.push_back(key);
  // ordered_json keeps the order of the payload's keys, so this checks the order of the fields as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"conversationId", "assistantMessageId", "toolUseId",
                                            "toolName", "input", "riskLevel", "workingDirectory"}));
  EXPECT_EQ(request["toolName"], "Bash");
  EXPECT_EQ(request["riskLevel"], "execute");
  EXPECT_EQ(request["input"], Json({{"command", "echo hi"}}));
  EXPECT_EQ(request["workingDirectory"], g_permission_work_dir);
  EXPECT_TRUE(request["toolUseId"].get<std::string>().starts_with("perm_"));
  EXPECT_EQ(approvals(id), std::vector<std::string>{"pending"});
  // Bash has the risk level execute, for which a lasting permission is refused. The call fails and
  // its row turns to denied, but the run completes because the error goes back to the model as the
  // tool's result.
  approve(id, request, "allow_always");
  Json result = next(id, "agent-tool-result");
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"], "Persistent allow is not permitted for execute tools");
  EXPECT_EQ(next(id, "chat-stream-terminal")["outcome"], "complete");
  EXPECT_EQ(approvals(id), std::vector<std::string>{"denied"});

  // Not remembered: the next run asks again. A mode changed while it waits
  // governs its next call.
  query(id, "SCN_TWICE run it");
  request = next(id, "agent-permission-request");
  ok("agent_update_session", {{"conversationId", id}, {"permissionMode", "full_access"}});
  // The mode was changed before this answer, so the second call meets full_access and runs
  // unasked: two results, but only one more approval row.
  approve(id, request, "allow_once");
  EXPECT_EQ(next(id, "agent-tool-result")["content"], "twice\n");
  EXPECT_EQ(next(id, "agent-tool-result")["content"], "twice\n");
  EXPECT_EQ(next(id, "chat-stream-terminal")["outcome"], "complete");
  EXPECT_EQ(approvals(id), (std::vector<std::string>{"denied", "approved"}));
  // An answer uses the request up, so a second one for the same id finds nothing pending.
  EXPECT_EQ(
      error("agent_approve", {{"conversationId", id},
                              {"toolUseId", request["toolUseId"]},
                              {"decision", "allow_once"}}),
      "No pending permission request for tool_use_id: " + request["toolUseId"].get<std::string>());
}

TEST_F(AgentPermissionE2eTest, WriteAllowedForGoodInItsConversationOnly) {
  const std::string id = conversation();
  query(id, "SCN_WRITE please");
  // A lasting permission is accepted for a write, unlike for an execute tool.
  approve(id, next(id, "agent-permission-request"), "allow_always");
  EXPECT_EQ(next(id, "agent-tool-result")["isError"], false);
  EXPECT_EQ(next(id, "chat-stream-terminal")["outcome"], "complete");
  EXPECT_EQ(testing::read_file(work_.path() / "out.txt"), "agent\n");

  // A later run of the same conversation writes without asking.
  std::filesystem::remove(work_.path() / "out.txt");
  query(id, "SCN_WRITE again");
  // Nothing is approved here: had the run asked, it would be waiting for an answer and this event
  // would not come.
  Json terminal = next(id, "chat-stream-terminal");
  EXPECT_EQ(terminal["outcome"], "complete");
  EXPECT_EQ(testing::read_file(work_.path() / "out.txt"), "agent\n");
  EXPECT_EQ(approvals(id), std::vector<std::string>{"approved"});

  // Another conversation asks; a denial reaches the model as the failure.
  std::filesystem::remove(work_.path() / "out.txt");
  // The permission belongs to the first conversation, so the same tool and path are asked about
  // again here.
  const std::string other = conversation();
  query(other, "SCN_WRITE there");
  Json request = next(other, "agent-permission-request");
  EXPECT_EQ(request["riskLevel"], "write");
  approve(other, request, "deny");
  Json result = next(other, "agent-tool-result");
  EXPECT_EQ(result["content"], "User denied permission");
  EXPECT_EQ(next(other, "chat-stream-terminal")["outcome"], "complete");
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "out.txt"));
  EXPECT_EQ(approvals(other), std::vector<std::string>{"denied"});
}

// The path lies outside the session's cwd, so the call fails at once. The empty approval list at
// the end shows that no request was made for it.
TEST_F(AgentPermissionE2eTest, AReadOutsideTheFolderIsRefusedBeforeAnyQuestion) {
  const std::string id = conversation();
  query(id, "SCN_OUTSIDE read");
  Json result = next(id, "agent-tool-result");
  EXPECT_EQ(result["isError"], true);
  EXPECT_NE(result["content"].get<std::string>().find("outside working directory"),
            std::string::npos)
      << result;
  EXPECT_EQ(next(id, "chat-stream-terminal")["outcome"], "complete");
  EXPECT_TRUE(approvals(id).empty());
}

TEST_F(AgentPermissionE2eTest, QuestionsAreAnsweredOrEndWithTheRun) {
  const std::string id = conversation();
  query(id, "SCN_ASK me");
  Json ask = next(id, "agent-ask-user");
  // next() has already recorded the failure, and without an ask id there is nothing to answer
  // below.
  if (ask.empty()) return;
  EXPECT_EQ(ask["question"], "Which color?");
  EXPECT_EQ(ask["options"], Json({"red", "blue"}));
  EXPECT_FALSE(ask["assistantMessageId"].get<std::string>().empty());
  // An unknown id is refused without disturbing the waiting question, which the next call answers.
  EXPECT_EQ(error("agent_respond_ask", {{"askId", "ask_unknown"}, {"answer", "x"}}),
            "No pending ask request for ask_id: ask_unknown");
  ok("agent_respond_ask", {{"askId", ask["askId"]}, {"answer", "blue"}});
  Json result = next(id, "agent-tool-result");
  EXPECT_EQ(result["content"], "blue");
  EXPECT_EQ(next(id, "chat-stream-terminal")["outcome"], "complete");

  // Cancelled while the question waits.
  query(id, "SCN_ASK again");
  ask = next(id, "agent-ask-user");
  ok("agent_cancel", {{"conversationId", id}});
  EXPECT_EQ(next(id, "chat-stream-terminal")["outcome"], "cancelled");
  // The cancel removes the waiting question, so a late answer is refused like one for an unknown
  // id.
  EXPECT_EQ(error("agent_respond_ask", {{"askId", ask["askId"]}, {"answer", "late"}}),
            "No pending ask request for ask_id: " + ask["askId"].get<std::string>());

  // Cancelled while a permission request waits: its row is denied.
  query(id, "SCN_BASH now");
  Json request = next(id, "agent-permission-request");
  ok("agent_cancel", {{"conversationId", id}});
  EXPECT_EQ(next(id, "chat-stream-terminal")["outcome"], "cancelled");
  EXPECT_EQ(
      error("agent_approve",
            {{"conversationId", id}, {"toolUseId", request["toolUseId"]}, {"decision", "deny"}}),
      "No pending permission request for tool_use_id: " + request["toolUseId"].get<std::string>());
  // The row is written as the cancelled wait ends, which a loaded machine may
  // finish just after the terminal event.
  std::vector<std::string> rows = approvals(id);
  // At most 200 waits of 50 ms, about 10 seconds; then the check below judges the rows read last.
  for (int i = 0; i < 200 && rows != std::vector<std::string>{"denied"}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rows = approvals(id);
  }
  // Only the Bash call shows up, as the two questions left no approval status.
  EXPECT_EQ(rows, std::vector<std::string>{"denied"});
}

TEST_F(AgentPermissionE2eTest, ToolsOfTheSelectedMcpServerRunUnderTheirLabel) {
  const std::string script =
      testing::source_dir() +
      "/.cache/mcp-node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!std::filesystem::exists(script)) GTEST_SKIP() << "server-everything is not installed";
  const std::string server =
      ok("create_mcp_server", {{"input",
                                {{"name", "everything"},
                                 {"transport", "stdio"},
                                 {"command", "node"},
                                 {"args", Json::array({script, "stdio"})}}}})["id"];
  ok("discover_mcp_tools", {{"id", server}});
  const std::string id = conversation();
  // Like query(), but with the server selected for the run.
  auto query_with_server = [&](const std::string& prompt) {
    ok("agent_query", {{"conversationId", id},
                       {"prompt", prompt},
                       {"providerId", provider_},
                       {"modelId", "m"},
                       {"enabledMcpServerIds", Json::array({server})}});
  };
  // The model is offered the tool under its generated name.
  query_with_server("plain");
  EXPECT_EQ(next(id, "chat-stream-terminal")["outcome"], "complete");
  std::string offered;
  // Keeps the last request holding a string that begins with plain, which is how the prompt
  // appears in the body; the offered tools are listed in that same body.
  for (const auto& r : upstream_.requests())
    if (r.body.find("\"plain") != std::string::npos) offered = r.body;
  const auto at = offered.find("\"mcp__");
  ASSERT_NE(at, std::string::npos) << offered;
  const auto echo = offered.find("__echo__", at);
  ASSERT_NE(echo, std::string::npos);
  // The name is cut out by fixed widths: 17 characters before __echo__, the 8 of __echo__ itself
  // and 16 after it, 41 in all. The next check confirms that the cut starts at mcp__, so 12
  // characters lie between that prefix and __echo__. A change in the layout of generated names has
  // to be followed here.
  g_mcp_tool = offered.substr(echo - 17, 17 + 8 + 16);
  ASSERT_TRUE(g_mcp_tool.starts_with("mcp__")) << g_mcp_tool;

  query_with_server("SCN_MCP call it");
  Json request = next(id, "agent-permission-request");
  // The user sees a label made of the server's name and the tool's, not the generated name the
  // model calls.
  EXPECT_EQ(request["toolName"], "MCP · everything · echo");
  EXPECT_EQ(request["riskLevel"], "execute");
  approve(id, request, "allow_once");
  EXPECT_EQ(next(id, "agent-tool-result")["content"], "Echo: from the model");
  EXPECT_EQ(next(id, "chat-stream-terminal")["outcome"], "complete");

  // Renamed, then disabled between runs.
  ok("agent_update_session", {{"conversationId", id}, {"permissionMode", "accept_edits"}});
  ok("update_mcp_server", {{"id", server}, {"input", {{"name", "renamed"}}}});
  query_with_server("SCN_MCP again");
  // The generated name still reaches the tool after the rename, and under accept_edits the call
  // runs without an answer from the user.
  EXPECT_EQ(next(id, "agent-tool-result")["content"], "Echo: from the model");
  EXPECT_EQ(next(id, "chat-stream-terminal")["outcome"], "complete");
  ok("update_mcp_server", {{"id", server}, {"input", {{"enabled", false}}}});
  query_with_server("SCN_MCP once more");
  Json result = next(id, "agent-tool-result");
  // The query still selects the server, but disabling it took its tool away: the call comes back
  // as an error result and the run completes.
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"],
            "Unknown tool: " + g_mcp_tool + ". Use ToolSearch to discover available tools.");
  EXPECT_EQ(next(id, "chat-stream-terminal")["outcome"], "complete");
}

}  // namespace
}  // namespace tarsk
