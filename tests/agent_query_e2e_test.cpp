// Built-in agent runs in the real program: agent_query through the bridge,
// the engine's model calls going to a loopback OpenAI-style service scripted
// frame by frame (chosen by a marker in the user's text), the agent events
// read from /events and the rows read from the program's database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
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
#include "tests/support/fake_model_services.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::chat_delta;
using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives whole agent runs from agent_query to the stored reply, with serve_agent_scenarios playing
// the model. A marker in the prompt picks the answer: a tool call, a stream held open, an HTTP
// error or a plain reply. A typical test stores a key, makes a conversation with an agent session,
// sends the query, reads the event stream up to a named event and compares what it saw with the
// database rows. The work folder and the count of dropped connections are shared between tests and
// service, so the folder must be set before a query is sent.
constexpr std::string_view kAgentRunKey = "sk-agent-run-secret-4242";

// A closing chunk with an empty choices list and the token counts, such as 10 in and 5 out for a
// total of 15. The program adds these up over the turns of a run.
std::string usage_frame(int in, int out) {
  return base::json::compact(Json{
      {"choices", Json::array()},
      {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}}}});
}
// Puts a complete tool call into one chunk. The arguments are serialized first because the chat
// format carries them as a string inside the JSON.
std::string tool_call(std::string_view id, std::string_view name, const Json& arguments) {
  return chat_delta(
      {{"tool_calls",
        {{{"index", 0},
          {"id", id},
          {"type", "function"},
          {"function", {{"name", name}, {"arguments", base::json::compact(arguments)}}}}}}});
}

// Where the scenarios read and write (set by the fixture).
std::string g_agent_work_dir;
// Raised by the service when a SCN_SLOW client goes away and polled by the test, hence atomic.
std::atomic<int> g_agent_slow_disconnects{0};

// Looks for text anywhere in the request body and takes the first check that fits, so their order
// matters. A SCN_READ run needs two requests: the first has no tool_call_id and gets the Read
// call, the second brings the tool's result and gets the final text.
void serve_agent_scenarios(FakeConnection& conn) {
  while (auto request = conn.read_request()) {
    const std::string& body = request->body;
    // Checked ahead of the markers, since a title request may quote the prompt and would otherwise
    // be answered as a turn of the run.
    if (body.find("title generator") != std::string::npos) {
      conn.respond(200,
                   base::json::compact(
                       Json{{"id", "t"},
                            {"choices",
                             {{{"index", 0},
                               {"message", {{"role", "assistant"}, {"content", "Notes Reading"}}},
                               {"finish_reason", "stop"}}}}}),
                   {{"Content-Type", "application/json"}});
      continue;
    }
    // A body holding both this marker and SCN_BUSY gets the 500, as this check comes first.
    if (body.find("SCN_DOWN") != std::string::npos) {
      conn.respond(500, R"({"error":{"message":"the upstream is down for repairs"}})",
                   {{"Content-Type", "application/json"}});
      continue;
    }
    if (body.find("SCN_BUSY") != std::string::npos) {
      conn.respond(429, R"({"error":{"message":"slow down, 20 requests a minute"}})",
                   {{"Content-Type", "application/json"}});
      continue;
    }
    // A request that brings a tool's result has a tool_call_id, which tells the second turn from
    // the first. Without it SCN_READ and SCN_WRITE would be given the same tool call over and
    // over.
    const bool answered = body.find("\"tool_call_id\"") != std::string::npos;
    if (body.find("SCN_DENIED") != std::string::npos) {
      // The Authorization header is sent back inside the message, so the key returns to the
      // program in the provider's own error text.
      conn.respond(401,
                   R"({"error":{"message":"Invalid key: )" +
                       request->header("Authorization").value_or("") + R"("}})",
                   {{"Content-Type", "application/json"}});
      continue;
    }
    // This head fixes the status at 200, so the scenarios that answer with an error have to be
    // handled above it.
    conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    if (body.find("SCN_READ") != std::string::npos && !answered) {
      conn.write_sse(chat_delta({{"content", "Let me read."}}));
      conn.write_sse(tool_call("call_r", "Read", {{"file_path", g_agent_work_dir + "/notes.txt"}}));
      conn.write_sse(chat_delta(Json::object(), "tool_calls"));
      conn.write_sse(usage_frame(10, 5));
      conn.write_sse("[DONE]");
    } else if (body.find("SCN_WRITE") != std::string::npos && !answered) {
      conn.write_sse(tool_call(
          "call_w", "Write",
          {{"file_path", g_agent_work_dir + "/out.txt"}, {"content", "written by the agent\n"}}));
      conn.write_sse(chat_delta(Json::object(), "tool_calls"));
      conn.write_sse("[DONE]");
    } else if (body.find("SCN_SLOW") != std::string::npos) {
      // No finish chunk follows, so the run stays in the middle of its reply until the client
      // disconnects or 30 seconds pass. Returning skips end_chunks and leaves the body unfinished.
      conn.write_sse(chat_delta({{"content", "Working"}}));
      if (conn.wait_for_disconnect(30s)) ++g_agent_slow_disconnects;
      return;
    } else if (body.find("SCN_READ") != std::string::npos) {
      // The second turn of the reading run: thinking first, then the answer in two pieces, with 20
      // and 7 tokens.
      conn.write_sse(chat_delta({{"reasoning_content", "checked"}}));
      conn.write_sse(chat_delta({{"content", "The file says "}}));
      conn.write_sse(chat_delta({{"content", "hello"}}));
      conn.write_sse(chat_delta(Json::object(), "stop"));
      conn.write_sse(usage_frame(20, 7));
      conn.write_sse("[DONE]");
    } else {
      // Serves prompts without a marker and also the second turn of SCN_WRITE, whose tool result
      // makes `answered` true.
      conn.write_sse(chat_delta({{"content", "Done"}}));
      conn.write_sse(chat_delta(Json::object(), "stop"));
      conn.write_sse(usage_frame(3, 1));
      conn.write_sse("[DONE]");
    }
    conn.end_chunks();
  }
}

struct Event {
  std::string name;
  Json data;
};

// Gives the tests a started program with one provider and model, an open event stream, and helpers
// that turn events and rows into values to compare.
class AgentQueryE2eTest : public testing::ProgramTest {
 protected:
  AgentQueryE2eTest() : upstream_(serve_agent_scenarios) {}

  // Stores no key: tests that need one call add_key(), which lets the test of failed starts meet a
  // provider without a key.
  void SetUp() override {
    g_agent_work_dir = work_.path().string();
    testing::write_file(work_.path() / "notes.txt", "hello from the notes\n");
    ASSERT_NO_FATAL_FAILURE(start());
    provider_id_ = ok("create_provider", {{"input",
                                           {{"name", "Fake"},
                                            {"provider_type", "custom"},
                                            {"api_host", upstream_.url("/v1")},
                                            {"enabled", true}}}})["id"];
    ok("save_models", {{"providerId", provider_id_},
                       {"models",
                        {{{"provider_id", provider_id_},
                          {"model_id", "m"},
                          {"name", "m"},
                          {"model_type", "Chat"},
                          {"capabilities", {"TextChat", "FunctionCalling"}},
                          {"enabled", true}}}}});
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events.has_value());
    events_ = std::move(*events);
  }

  void add_key() {
    ok("add_provider_key", {{"providerId", provider_id_}, {"rawKey", kAgentRunKey}});
  }
  // A session id of the same UUID shape as the conversation's.
  static std::string session_id(const std::string& conversation) {
    // Swaps the first 6 characters for 6 other hex digits and keeps the rest, so the length and
    // the dashes stay in place.
    return "5e5510" + conversation.substr(6);
  }
  // A conversation in agent mode working in the test's folder.
  std::string agent_conversation() {
    const std::string id =
        ok("create_conversation",
           {{"title", "t"}, {"modelId", "m"}, {"providerId", provider_id_}})["id"];
    // The session row is written directly, in full_access mode, so the Read and Write calls run
    // without a permission request that a test would have to answer.
    exec(
        "INSERT INTO agent_sessions (id, conversation_id, cwd, permission_mode, runtime_status, "
        "total_tokens, total_cost_usd, created_at, updated_at) VALUES ('" +
        session_id(id) + "', '" + id + "', '" + g_agent_work_dir +
        "', 'full_access', 'idle', 0, 0, '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
    return id;
  }
  Json query_args(const std::string& conversation, const std::string& prompt) {
    // The blank runId counts as none given, and the program then makes its own. A test that needs
    // a known id overwrites the entry.
    return {{"conversationId", conversation},       {"prompt", prompt},
            {"providerId", provider_id_},           {"modelId", "m"},
            {"enabledMcpServerIds", Json::array()}, {"runId", "  "}};
  }
  std::string single(const std::string& sql) {
    const auto values = column(sql);
    // No row or several rows become text such as <2 rows>, which fails the comparison and shows
    // the count.
    return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " rows>";
  }
  // The conversation's events up to and including `last` (and, with `after`,
  // up to that event too).
  std::vector<Event> events_until(const std::string& conversation, const std::string& last) {
    // Frames of other conversations are dropped, and a later call goes on after `last`. After 400
    // frames, or a wait of 20 seconds that brings none, the events gathered so far are returned,
    // so only the last element tells whether `last` was reached.
    std::vector<Event> out;
    for (int i = 0; i < 400; ++i) {
      auto frame = events_->next_event(20s);
      if (!frame || !*frame) break;
      const auto& f = **frame;
      if (f.data.find(conversation) == std::string::npos) continue;
      out.push_back({f.event, base::json::parse(f.data).value()});
      if (f.event == last) break;
    }
    return out;
  }
  static std::vector<std::string> names(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  // ordered_json keeps the order of the payload, so comparing this list checks the order of the
  // fields too.
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }
  // `wanted` appears in `events` in this order (other events between).
  static void expect_in_order(const std::vector<Event>& events,
                              const std::vector<std::string>& wanted) {
    // Counts the wanted names met so far. With wanted a, b and the events a, x, b it goes 1, 1, 2
    // and passes; with the events b, a it stops at 1 and the message names b as missing.
    std::size_t at = 0;
    for (const auto& e : events) {
      if (at < wanted.size() && e.name == wanted[at]) ++at;
    }
    EXPECT_EQ(at, wanted.size()) << "missing " << (at < wanted.size() ? wanted[at] : "") << " in "
                                 << ::testing::PrintToString(names(events));
  }
  static const Event* first(const std::vector<Event>& events, const std::string& name) {
    // The pointer leads into `events`, so that list must outlive it and stay unchanged. Null means
    // there was no such event.
    for (const auto& e : events)
      if (e.name == name) return &e;
    return nullptr;
  }

  testing::TempDir work_;
  FakeHttpServer upstream_;
  std::string provider_id_;
  std::unique_ptr<platform::SseClient> events_;
};

// Follows one run of two model turns through its events and then through what it stored. The ids
// taken from the events (reply, run, execution) are the keys for the database checks further down.
TEST_F(AgentQueryE2eTest, ARunReadsAFileStreamsItsTurnsAndStoresTheReply) {
  add_key();
  const std::string id = agent_conversation();
  EXPECT_EQ(ok("agent_query", query_args(id, "SCN_READ the notes")), Json());
  // The title events come after the run's terminal event, so the stream is read in two parts: the
  // run first, then the title.
  const auto events = events_until(id, "conversation-title-generating");
  const auto rest = events_until(id, "conversation-title-updated");
  expect_in_order(
      events, {"agent-status", "agent-message-id", "rag-context-retrieved", "agent-status",
               "agent-stream-text", "agent-tool-use", "agent-tool-start", "agent-tool-result",
               "agent-stream-thinking", "agent-stream-text", "agent-done", "chat-stream-terminal",
               "conversation-title-generating"});
  const Event* message_id = first(events, "agent-message-id");
  ASSERT_NE(message_id, nullptr);
  EXPECT_EQ(keys(message_id->data),
            (std::vector<std::string>{"conversationId", "assistantMessageId", "runId"}));
  const std::string reply = message_id->data["assistantMessageId"];
  const std::string run = message_id->data["runId"];
  EXPECT_EQ(run.size(), 36u);  // a blank runId gets a fresh id
  EXPECT_EQ(first(events, "agent-status")->data["stage"], "preparing_resources");

  const Event* use = first(events, "agent-tool-use");
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(keys(use->data),
            (std::vector<std::string>{"conversationId", "assistantMessageId", "toolUseId",
                                      "toolName", "input", "executionId"}));
  EXPECT_EQ(use->data["toolName"], "Read");
  EXPECT_EQ(use->data["toolUseId"], "call_r");
  // The program's own id for the call, whereas toolUseId is the one the model gave. It is the key
  // of the tool_executions row and the id inside the reply's tool-call tag.
  const std::string execution = use->data["executionId"];
  const Event* result = first(events, "agent-tool-result");
  EXPECT_THAT(std::string(result->data["content"]), HasSubstr("hello from the notes"));
  EXPECT_EQ(result->data["isError"], false);
  const Event* thinking = first(events, "agent-stream-thinking");
  EXPECT_EQ(keys(thinking->data), (std::vector<std::string>{"conversationId", "runId",
                                                            "assistantMessageId", "thinking"}));
  // A trailing "d" could start an inline image: it is held back and sent
  // when the run ends.
  std::string thought;
  for (const auto& e : events)
    if (e.name == "agent-stream-thinking") thought += e.data["thinking"].get<std::string>();
  EXPECT_EQ(thought, "checked");

  const Event* done = first(events, "agent-done");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(keys(done->data),
            (std::vector<std::string>{"conversationId", "runId", "assistantMessageId", "text",
                                      "usage", "numTurns", "costUsd"}));
  // Two requests to the model make two turns, and the usage is their sum: 10 + 20 tokens in, 5 + 7
  // out.
  EXPECT_EQ(done->data["numTurns"], 2);
  EXPECT_EQ(done->data["usage"], (Json{{"input_tokens", 30}, {"output_tokens", 12}}));
  const std::string text = done->data["text"];
  // The stored text joins both turns in order: the first text, the tool call, the thinking and the
  // final text.
  EXPECT_THAT(text, ::testing::StartsWith("Let me read.\n\n<tool-call data-tarsk=\"1\" id=\"" +
                                          execution + "\" name=\"Read\">"));
  EXPECT_THAT(text, HasSubstr("<think data-tarsk=\"1\">\nchecked\n</think>\n\n"));
  EXPECT_THAT(text, ::testing::EndsWith("The file says hello"));
  const Event* terminal = first(events, "chat-stream-terminal");
  // The whole object is compared, so an extra or missing field fails as well. The run id comes
  // back here as stream_id.
  EXPECT_EQ(terminal->data, (Json{{"conversation_id", id},
                                  {"message_id", reply},
                                  {"stream_id", run},
                                  {"outcome", "complete"},
                                  {"error", nullptr}}));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().data["title"], "Notes Reading");

  // The stored reply, its tool call, the session and its context.
  EXPECT_EQ(single("SELECT content FROM messages WHERE id = '" + reply + "'"), text);
  EXPECT_EQ(single("SELECT status || '|' || role FROM messages WHERE id = '" + reply + "'"),
            "complete|assistant");
  // A built-in tool is stored under a fixed server id, and its row points to the reply that made
  // the call.
  EXPECT_EQ(single("SELECT status || '|' || server_id || '|' || tool_name || '|' || message_id "
                   "FROM tool_executions WHERE id = '" +
                   execution + "'"),
            "success|__agent_sdk__|Read|" + reply);
  // The question and the reply are counted; the tool call adds nothing.
  EXPECT_EQ(single("SELECT message_count FROM conversations WHERE id = '" + id + "'"), "2");
  // The session is idle again and holds the 30 + 12 tokens of the two turns.
  EXPECT_EQ(single("SELECT runtime_status || '|' || total_tokens FROM agent_sessions WHERE "
                   "conversation_id = '" +
                   id + "'"),
            "idle|42");
  EXPECT_THAT(
      single("SELECT sdk_context_json FROM agent_sessions WHERE conversation_id = '" + id + "'"),
      HasSubstr("\"tarsk_user_message_id\""));
  // The engine offered the built-in tools but never the MCP resource ones.
  const std::string first_request = upstream_.requests().front().body;
  EXPECT_THAT(first_request, HasSubstr("\"name\":\"Read\""));
  EXPECT_THAT(first_request, Not(HasSubstr("ListMcpResources")));
  // Nothing is left in the journal of streaming replies.
  std::ifstream journal(home_.path() / ".tarsk" / "streaming-replies.json");
  std::string journal_text((std::istreambuf_iterator<char>(journal)), {});
  // A journal that does not exist reads as empty text and passes as well.
  EXPECT_THAT(journal_text, Not(HasSubstr(reply)));
}

TEST_F(AgentQueryE2eTest, AWritingRunChangesTheWorkspace) {
  add_key();
  const std::string id = agent_conversation();
  ok("agent_query", query_args(id, "SCN_WRITE a file"));
  const auto events = events_until(id, "chat-stream-terminal");
  EXPECT_EQ(events.back().data["outcome"], "complete");
  std::ifstream written(work_.path() / "out.txt");
  std::string content((std::istreambuf_iterator<char>(written)), {});
  EXPECT_EQ(content, "written by the agent\n");
  // There is no WHERE clause, so a second tool call would come out as <2 rows> and fail.
  EXPECT_EQ(single("SELECT status || '|' || tool_name FROM tool_executions"), "success|Write");
}

// Uses the stream that SCN_SLOW holds open to look at the program in the middle of a reply, then
// stops the run and checks what is kept.
TEST_F(AgentQueryE2eTest, ARunningTurnRefusesASecondAndCanBeStopped) {
  add_key();
  const std::string id = agent_conversation();
  Json args = query_args(id, "SCN_SLOW work");
  args["runId"] = "run-1";
  // A blank streamId gives way to the run id, as the terminal event's stream_id shows further
  // down.
  args["streamId"] = "  ";
  ok("agent_query", args);
  // Waiting for the first text makes sure that the run is under way, and yields the reply's id,
  // before the second query is tried.
  auto text = testing::next_named(*events_, "agent-stream-text");
  ASSERT_TRUE(text);
  const std::string reply = base::json::parse(text->data).value()["assistantMessageId"];
  // While it runs: a second turn is refused, the reply is in the journal.
  EXPECT_EQ(error("agent_query", query_args(id, "SCN_READ again")),
            "当前会话已有回复正在生成，请等待完成或停止后再发送");
  // Read while the reply is still streaming; once a run has ended, its reply is no longer listed
  // here.
  std::ifstream journal(home_.path() / ".tarsk" / "streaming-replies.json");
  std::string journal_text((std::istreambuf_iterator<char>(journal)), {});
  EXPECT_THAT(journal_text, HasSubstr(reply));

  EXPECT_EQ(ok("agent_cancel", {{"conversationId", id}}), Json());
  const auto events = events_until(id, "chat-stream-terminal");
  // A stop counts neither as success nor as failure, so the terminal event alone reports the
  // outcome.
  EXPECT_EQ(first(events, "agent-done"), nullptr);
  EXPECT_EQ(first(events, "agent-error"), nullptr);
  EXPECT_EQ(events.back().data["outcome"], "cancelled");
  EXPECT_EQ(events.back().data["stream_id"], "run-1");
  // The text that arrived before the stop is kept and marked partial.
  EXPECT_EQ(single("SELECT status || '|' || content FROM messages WHERE id = '" + reply + "'"),
            "partial|Working");
  EXPECT_EQ(
      single("SELECT runtime_status FROM agent_sessions WHERE conversation_id = '" + id + "'"),
      "idle");
  // The service notices the closed connection in its own time, so the count is polled for up to
  // 100 waits of 50 ms, 5 seconds.
  for (int i = 0; i < 100 && g_agent_slow_disconnects.load() == 0; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(g_agent_slow_disconnects.load(), 0);
  // The conversation takes the next turn.
  ok("agent_query", query_args(id, "plain"));
  // The service would hold open again any request that still carried SCN_SLOW, so completing also
  // shows that the stopped prompt was not sent along.
  EXPECT_EQ(events_until(id, "chat-stream-terminal").back().data["outcome"], "complete");
}

// Asks two questions, then has the first one answered again. The new reply becomes a second
// version beside the old one, and the model is shown the conversation only up to that first
// question.
TEST_F(AgentQueryE2eTest, RegenerationAddsAVersionAndCutsTheContext) {
  add_key();
  const std::string id = agent_conversation();
  ok("agent_query", query_args(id, "first question"));
  const auto first_run = events_until(id, "chat-stream-terminal");
  // Read while there is a single user message; after the second question single() would find two
  // rows.
  const std::string user = single("SELECT id FROM messages WHERE role = 'user'");
  const std::string v0 = first(first_run, "agent-message-id")->data["assistantMessageId"];
  ok("agent_query", query_args(id, "second question"));
  events_until(id, "chat-stream-terminal");

  // The prompt given here is not used, since a regeneration takes the text of the stored user
  // message.
  Json args = query_args(id, "ignored");
  args["regenerateUserMessageId"] = user;
  ok("agent_query", args);
  const auto events = events_until(id, "chat-stream-terminal");
  const std::string v1 = first(events, "agent-message-id")->data["assistantMessageId"];
  EXPECT_NE(v1, v0);
  EXPECT_EQ(events.back().data["outcome"], "complete");
  // The three parts say that the new reply has version index 1, is the active one, and shares the
  // creation time of the version it replaces.
  EXPECT_EQ(single("SELECT version_index || '|' || is_active || '|' || (created_at = (SELECT "
                   "created_at FROM messages WHERE id = '" +
                   v0 + "')) FROM messages WHERE id = '" + v1 + "'"),
            "1|1|1");
  EXPECT_EQ(single("SELECT is_active FROM messages WHERE id = '" + v0 + "'"), "0");
  // Two questions with one reply each make 4; the added version is a row of its own but is not
  // counted.
  EXPECT_EQ(single("SELECT message_count FROM conversations WHERE id = '" + id + "'"), "4");
  // The regenerated request carried the first question only.
  const std::string last = upstream_.requests().back().body;
  EXPECT_THAT(last, HasSubstr("first question"));
  EXPECT_THAT(last, Not(HasSubstr("second question")));
  EXPECT_THAT(last, Not(HasSubstr("ignored")));

  // Refusals before admission.
  args["regenerateUserMessageId"] = v0;
  // v0 is a reply and not a user message, so it cannot be the starting point of a regeneration.
  EXPECT_EQ(error("agent_query", args), "Cannot regenerate message " + v0);
  // The mixed case shows that image data is recognized however the prefix is spelt.
  EXPECT_EQ(error("agent_query", query_args(id, "see DATA:Image/png;base64,AAAA")),
            "Agent prompt contains inline image data; attach the image as a file instead");
}

// Goes through starts that fail later and later: before a run is admitted, after the user message
// is stored, and after the assistant message exists. What is stored and reported grows with each
// stage, and no active run may be left behind.
TEST_F(AgentQueryE2eTest, FailedStartsAreFinalizedAndReported) {
  // No agent session: refused, and the conversation is free again.
  const std::string plain =
      ok("create_conversation",
         {{"title", "t"}, {"modelId", "m"}, {"providerId", provider_id_}})["id"];
  EXPECT_EQ(error("agent_query", query_args(plain, "hi")),
            "Agent session not found. Please switch to Agent mode first.");
  // No conversation at all: that is what is said.
  EXPECT_EQ(error("agent_query", query_args("ghost", "hi")), "Not found: Conversation ghost");
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());

  // No key: the user message is stored, the run ends before any assistant
  // message exists, so no agent event beyond the stage.
  const std::string id = agent_conversation();
  EXPECT_EQ(error("agent_query", query_args(id, "hi")),
            "Not found: No active key for provider " + provider_id_);
  // An aggregate gives exactly one row, which suits single(). Had an assistant message been stored
  // too, the count would be 2.
  EXPECT_EQ(single("SELECT COUNT(*) || '|' || MIN(role) FROM messages WHERE conversation_id = '" +
                   id + "'"),
            "1|user");

  // A rerank-only provider: the assistant message exists, so it is finalized
  // and the interface is told.
  const std::string voyage = ok("create_provider", {{"input",
                                                     {{"name", "Rerank"},
                                                      {"provider_type", "voyage"},
                                                      {"api_host", upstream_.url("/v1")},
                                                      {"enabled", true}}}})["id"];
  // With a key in place the missing-key refusal does not apply, so the failure comes from the kind
  // of provider.
  ok("add_provider_key", {{"providerId", voyage}, {"rawKey", "rk"}});
  Json args = query_args(id, "hi again");
  args["providerId"] = voyage;
  const std::string refused = "Rerank-only providers cannot be used as agent chat providers";
  // The same text has to arrive three ways: as the answer to the call, in the agent-error event
  // and in the stored reply.
  EXPECT_EQ(error("agent_query", args), refused);
  const auto events = events_until(id, "chat-stream-terminal");
  const Event* failed = first(events, "agent-error");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->data["message"], refused);
  const std::string reply = failed->data["assistantMessageId"];
  EXPECT_EQ(events.back().data["outcome"], "error");
  EXPECT_EQ(single("SELECT status FROM messages WHERE id = '" + reply + "'"), "error");
  EXPECT_THAT(single("SELECT content FROM messages WHERE id = '" + reply + "'"),
              HasSubstr(refused));
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());
}

// Reads the program's printed output, where the retry notice appears, and checks that it gives the
// service's own words rather than a general network error.
TEST_F(AgentQueryE2eTest, AServiceFailureIsToldAsTheServiceToldIt) {
  add_key();
  const std::string id = agent_conversation();
  const struct {
    const char* scenario;
    const char* told;     // how the retry names the failure
    const char* message;  // what the service said
  } cases[] = {
      {"SCN_DOWN", "Retrying after error (attempt 1/3): HTTP error: 500 - ",
       "the upstream is down for repairs"},
      {"SCN_BUSY", "Retrying after error (attempt 1/3): Rate limit exceeded: ",
       "slow down, 20 requests a minute"},
  };
  for (const auto& c : cases) {
    ok("agent_query", query_args(id, c.scenario));
    // Each case waits for its own wording, so a notice left in the output by the case before
    // cannot satisfy it.
    ASSERT_TRUE(run_->wait_for(c.told)) << run_->output();
    const std::string output = run_->output();
    const std::size_t at = output.find(c.told);
    // Cuts out the text from the notice to the end of its line. If no line break has been printed
    // yet, find returns npos and substr simply takes the rest.
    const std::string line = output.substr(at, output.find('\n', at) - at);
    EXPECT_THAT(line, HasSubstr(c.message)) << line;
    EXPECT_THAT(line, Not(HasSubstr("Network error"))) << line;
    // Retried, not given up: the run is stopped here.
    ok("agent_cancel", {{"conversationId", id}});
    // Reading up to the terminal event also clears this run's events from the stream and leaves
    // the conversation free for the next case.
    const auto events = events_until(id, "chat-stream-terminal");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().data["outcome"], "cancelled") << c.scenario;
  }
}

// The service repeats the key in its 401 message, so the key would show up wherever the program
// passes that text on unchanged.
TEST_F(AgentQueryE2eTest, AProviderErrorNeverShowsTheKey) {
  add_key();
  const std::string id = agent_conversation();
  ok("agent_query", query_args(id, "SCN_DENIED"));
  const auto events = events_until(id, "chat-stream-terminal");
  const Event* failed = first(events, "agent-error");
  ASSERT_NE(failed, nullptr);
  // The marker proves that the message was passed on with the key replaced, rather than left out
  // as a whole.
  EXPECT_THAT(std::string(failed->data["message"]), HasSubstr("[REDACTED]"));
  EXPECT_EQ(events.back().data["outcome"], "error");
  // Comes last, when the run has ended and the error has already been reported through the events.
  expect_secret_nowhere(kAgentRunKey);
}

}  // namespace
}  // namespace tarsk
