// One chat turn in the real program: send_message through the bridge, the
// reply streamed by a loopback OpenAI-style service scripted frame by frame
// (chosen by the user's text), the chat events read from /events and the
// rows read from the program's database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/long_history.hpp"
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

constexpr std::string_view kChatTurnKey = "sk-chat-turn-secret-9911";

std::string usage_frame() {
  return base::json::compact(
      Json{{"choices", Json::array()},
           {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}}}});
}
std::string tool_call_frame(std::string_view name) {
  return chat_delta({{"tool_calls",
                      {{{"index", 0},
                        {"id", "call_1"},
                        {"type", "function"},
                        {"function", {{"name", name}, {"arguments", "{\"q\":1}"}}}}}}});
}

// The last user text of a request, which names the scenario; "tool-2" once
// the request carries the tool's answer.
std::string scenario_of(const std::string& body) {
  auto parsed = base::json::parse(body);
  if (!parsed || !parsed->contains("messages")) return "";
  std::string last;
  bool has_tool = false;
  for (const auto& m : (*parsed)["messages"]) {
    if (m.value("role", "") == "tool") has_tool = true;
    if (m.value("role", "") == "user" && m["content"].is_string()) last = m["content"];
  }
  return has_tool ? last + "-2" : last;
}

// Where the fetch scenario's page lives (set once the server runs).
std::string g_page_url;
// Slow replies whose client went away.
std::atomic<int> g_chat_slow_disconnects{0};
// Text of the endless reply written before its client went away.
std::atomic<std::uint64_t> g_chat_endless_sent{0};
// Set once the test holds the database for writing ("words").
testing::Signal g_chat_words_blocked;

void serve_chat_scenarios(FakeConnection& conn) {
  while (auto request = conn.read_request()) {
    if (request->method == "GET") {
      conn.respond(200, "the page text", {{"Content-Type", "text/plain"}});
      continue;
    }
    if (request->body.find("对话摘要助手") != std::string::npos) {
      // A summary the turn asked for while compressing: never answered.
      conn.wait_for_disconnect(30s);
      return;
    }
    if (auto secret = request->header("X-Secret")) {
      // A service that echoes a custom header in its refusal.
      conn.respond(401, R"({"error":{"message":"Bad header: )" + *secret + R"("}})",
                   {{"Content-Type", "application/json"}});
      continue;
    }
    const std::string scenario = scenario_of(request->body);
    if (scenario == "denied") {
      conn.respond(401,
                   R"({"error":{"message":"Invalid key: )" +
                       request->header("Authorization").value_or("") + R"("}})",
                   {{"Content-Type", "application/json"}});
      continue;
    }
    if (scenario == "webpage") {
      // What a Base URL naming a site's page answers.
      conn.respond(200, "<!doctype html><html><body>Welcome</body></html>",
                   {{"Content-Type", "text/html; charset=utf-8"}});
      continue;
    }
    conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    if (scenario == "plain" || scenario == "second" || scenario == "other") {
      conn.write_sse(chat_delta({{"content", "Hello"}}));
      conn.write_sse(chat_delta({{"content", " world"}}));
      conn.write_sse(chat_delta(Json::object(), "stop"));
      conn.write_sse(usage_frame());
      conn.write_sse("[DONE]");
    } else if (scenario == "reason") {
      conn.write_sse(chat_delta({{"reasoning_content", "thinking"}}));
      conn.write_sse(chat_delta({{"content", "Answer"}}));
      conn.write_sse(chat_delta(Json::object(), "stop"));
      conn.write_sse("[DONE]");
    } else if (scenario == "tool") {
      conn.write_sse(tool_call_frame("lookup"));
      conn.write_sse(chat_delta(Json::object(), "tool_calls"));
      conn.write_sse("[DONE]");
    } else if (scenario == "fetch") {
      conn.write_sse(
          chat_delta({{"tool_calls",
                       {{{"index", 0},
                         {"id", "call_f"},
                         {"type", "function"},
                         {"function",
                          {{"name", "fetch_url"},
                           {"arguments", base::json::compact(Json{{"url", g_page_url}})}}}}}}}));
      conn.write_sse(chat_delta(Json::object(), "tool_calls"));
      conn.write_sse("[DONE]");
    } else if (scenario == "tool-2" || scenario == "fetch-2") {
      conn.write_sse(chat_delta({{"content", "Done"}}));
      conn.write_sse(chat_delta(Json::object(), "stop"));
      conn.write_sse("[DONE]");
    } else if (scenario == "filter") {
      conn.write_sse(chat_delta({{"content", "Part"}}));
      conn.write_sse(chat_delta(Json::object(), "content_filter"));
      conn.write_sse("[DONE]");
    } else if (scenario == "length-tools") {
      conn.write_sse(tool_call_frame("lookup"));
      conn.write_sse(chat_delta(Json::object(), "length"));
      conn.write_sse("[DONE]");
    } else if (scenario == "cut") {
      conn.write_sse(chat_delta({{"content", "Half"}}));
    } else if (scenario == "endless") {
      // A reply that never ends, until the client goes away.
      const std::string delta = chat_delta({{"content", std::string(256 * 1024, 'x')}});
      std::uint64_t sent = 0;
      while (conn.write_sse(delta)) sent += 256 * 1024;
      g_chat_endless_sent = sent;
      return;
    } else if (scenario == "words") {
      // One word, then (once the test holds the database) thirty more a
      // tenth of a second apart, then a pause until the client goes.
      conn.write_sse(chat_delta({{"content", "w0 "}}));
      if (!g_chat_words_blocked.wait(20s)) return;
      for (int i = 1; i <= 30; ++i) {
        conn.sleep(100ms);
        conn.write_sse(chat_delta({{"content", "w" + std::to_string(i) + " "}}));
      }
      conn.wait_for_disconnect(60s);
      return;
    } else if (scenario == "stall-first") {
      conn.wait_for_disconnect(30s);
      return;
    } else if (scenario == "stall-idle" || scenario == "slow") {
      conn.write_sse(chat_delta({{"content", "Hel"}}));
      if (conn.wait_for_disconnect(30s) && scenario == "slow") ++g_chat_slow_disconnects;
      return;
    }
    conn.end_chunks();
  }
}

class ChatTurnE2eTest : public testing::ProgramTest {
 protected:
  ChatTurnE2eTest() : upstream_(serve_chat_scenarios) {}

  void SetUp() override {
    g_page_url = upstream_.url("/page");
    ASSERT_NO_FATAL_FAILURE(start());
    const Json provider = ok("create_provider", {{"input",
                                                  {{"name", "Fake"},
                                                   {"provider_type", "custom"},
                                                   {"api_host", upstream_.url("/v1")},
                                                   {"enabled", true}}}});
    provider_id_ = provider["id"];
    ok("save_models", {{"providerId", provider_id_},
                       {"models",
                        {{{"provider_id", provider_id_},
                          {"model_id", "m"},
                          {"name", "m"},
                          {"model_type", "Chat"},
                          {"capabilities", {"TextChat", "FunctionCalling"}},
                          {"enabled", true}}}}});
    id_ = new_conversation();
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events.has_value());
    events_ = std::move(*events);
  }

  std::string new_conversation() {
    return ok("create_conversation",
              {{"title", "t"}, {"modelId", "m"}, {"providerId", provider_id_}})["id"];
  }
  void add_key() {
    ok("add_provider_key", {{"providerId", provider_id_}, {"rawKey", kChatTurnKey}});
  }
  Json send_args(const std::string& conversation, const std::string& stream,
                 const std::string& text) {
    return {{"conversationId", conversation},
            {"streamId", stream},
            {"content", text},
            {"attachments", Json::array()}};
  }
  // The chat events of one stream, up to and including its terminal.
  std::vector<platform::SseFrame> reply_events(const std::string& stream) {
    std::vector<platform::SseFrame> out;
    for (int i = 0; i < 200; ++i) {
      auto frame = events_->next_event(15s);
      if (!frame || !*frame) break;
      const auto& f = **frame;
      if (f.event.rfind("chat-stream-", 0) != 0) continue;
      if (f.data.find("\"stream_id\":\"" + stream + "\"") == std::string::npos) continue;
      out.push_back(f);
      if (f.event == "chat-stream-terminal") break;
    }
    return out;
  }
  static std::vector<std::string> names(const std::vector<platform::SseFrame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.event);
    return out;
  }
  static Json data(const platform::SseFrame& frame) {
    return base::json::parse(frame.data).value();
  }

  FakeHttpServer upstream_;
  std::string provider_id_;
  std::string id_;
  std::unique_ptr<platform::SseClient> events_;
};

TEST_F(ChatTurnE2eTest, PlainReasoningAndToolRepliesAreStreamedAndStored) {
  add_key();
  const Json user = ok("send_message", send_args(id_, "s1", "plain"));
  EXPECT_EQ(user["role"], "user");
  EXPECT_EQ(user["content"], "plain");
  auto frames = reply_events("s1");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "chat-stream-terminal");
  EXPECT_EQ(frames[frames.size() - 2].event, "chat-stream-chunk");
  const std::string reply_id = data(frames.front())["message_id"];
  const std::string ids = R"({"conversation_id":")" + id_ + R"(","message_id":")" + reply_id +
                          R"(","stream_id":"s1","model_id":"m","provider_id":")" + provider_id_ +
                          "\"";
  EXPECT_EQ(frames.front().data,
            ids + R"(,"chunk":{"content":"Hello","thinking":null,"done":false,"usage":null}})");
  EXPECT_EQ(frames[frames.size() - 2].data,
            ids + R"(,"chunk":{"content":null,"thinking":null,"done":true,"is_final":true,)"
                  R"("usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}}})");
  EXPECT_EQ(frames.back().data, R"({"conversation_id":")" + id_ + R"(","message_id":")" + reply_id +
                                    R"(","stream_id":"s1","outcome":"complete","error":null})");
  EXPECT_EQ(column("SELECT content || '|' || status || '|' || token_count || '|' || "
                   "prompt_tokens || '|' || (created_at - (SELECT created_at FROM messages WHERE "
                   "id = '" +
                   std::string(user["id"]) + "')) FROM messages WHERE id = '" + reply_id + "'"),
            std::vector<std::string>{"Hello world|complete|3|7|1"});
  EXPECT_EQ(column("SELECT message_count FROM conversations WHERE id = '" + id_ + "'"),
            std::vector<std::string>{"2"});

  // The context the next turn would send: the exchange, no window known.
  const Json usage = ok("get_context_usage", {{"conversationId", id_}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : usage.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"used_tokens", "context_window", "threshold_tokens",
                                            "has_summary", "compressed_until_message_id",
                                            "messages_after_boundary", "effective_strategy",
                                            "raw_tokens", "sent_tokens", "excluded_message_count",
                                            "exclusion_reason", "overflow"}));
  EXPECT_EQ(usage["messages_after_boundary"], 2);
  EXPECT_EQ(usage["context_window"], Json());
  EXPECT_GT(usage["used_tokens"].get<int>(), 0);
  EXPECT_EQ(usage["used_tokens"], usage["raw_tokens"]);

  ok("send_message", send_args(id_, "s2", "reason"));
  frames = reply_events("s2");
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(data(frames[0])["chunk"]["content"], "<think data-tarsk=\"1\">\nthinking");
  EXPECT_EQ(data(frames[0])["chunk"]["thinking"], "");
  const std::string reasoned = data(frames[0])["message_id"];
  const auto stored = column("SELECT content FROM messages WHERE id = '" + reasoned + "'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(stored[0],
              ::testing::MatchesRegex("<think totalMs=\"[0-9]+\">\nthinking\n</think>\n\nAnswer"));

  ok("send_message", send_args(id_, "s3", "tool"));
  frames = reply_events("s3");
  EXPECT_EQ(frames.back().event, "chat-stream-terminal");
  EXPECT_THAT(frames.back().data, HasSubstr("\"outcome\":\"complete\""));
  const std::string tooled = data(frames[0])["message_id"];
  EXPECT_EQ(column("SELECT content FROM messages WHERE id = '" + tooled + "'"),
            std::vector<std::string>{
                "\n\n:::mcp {\"name\":\"unknown\",\"tool\":\"lookup\",\"id\":\"call_1\","
                "\"arguments\":\"{\\\"q\\\":1}\"}\nError: Tool 'lookup' not found on any enabled "
                "MCP server\n:::\n\nDone"});
  // The step: a hidden assistant row with the call and a hidden tool row.
  EXPECT_EQ(column("SELECT role || '|' || version_index || '|' || is_active FROM messages WHERE "
                   "version_index = -1 ORDER BY role"),
            (std::vector<std::string>{"assistant|-1|0", "tool|-1|0"}));
  EXPECT_EQ(column("SELECT status || '|' || tool_name FROM tool_executions"),
            std::vector<std::string>{"failed|lookup"});
  // The second request of the reply carried the call and its answer.
  EXPECT_THAT(upstream_.requests().back().body, HasSubstr("\"tool_call_id\":\"call_1\""));
}

// kill -9 while a reply streams: the text the user saw is kept in the reply
// row as it streams, and the next start marks the reply failed and counts it.
TEST_F(ChatTurnE2eTest, AReplyCutByACrashKeepsWhatWasStreamed) {
  add_key();
  ok("send_message", send_args(id_, "k1", "slow"));
  std::string reply;
  for (int i = 0; i < 100 && reply.empty(); ++i) {
    const auto frame = events_->next_event(15s);
    ASSERT_TRUE(frame && *frame);
    if ((*frame)->event == "chat-stream-chunk") reply = data(**frame)["message_id"];
  }
  const std::string content_sql = "SELECT content FROM messages WHERE id = '" + reply + "'";
  for (int i = 0; i < 200 && column(content_sql) != std::vector<std::string>{"Hel"}; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(column(content_sql), std::vector<std::string>{"Hel"});
  EXPECT_EQ(column("SELECT status FROM messages WHERE id = '" + reply + "'"),
            std::vector<std::string>{"partial"});
  events_.reset();
  run_->kill();

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(column("SELECT status || '|' || content FROM messages WHERE id = '" + reply + "'"),
            std::vector<std::string>{
                "error|Hel\n\n<!-- tarsk-stream-error -->\nTarsk was closed while this response "
                "was running. This stale response has been marked as failed."});
  EXPECT_EQ(column("SELECT message_count FROM conversations WHERE id = '" + id_ + "'"),
            std::vector<std::string>{"2"});
}

// Another writer holds the database for two seconds while a reply streams:
// the reply's store of its text so far does not wait for it (the reply
// streams on) and runs once it can, so that a kill three seconds after the
// stream paused finds every word the user saw stored.
TEST_F(ChatTurnE2eTest, AReplyStoredPastAnotherWriterLosesNothingShownToACrash) {
  add_key();
  ok("send_message", send_args(id_, "w1", "words"));
  std::string reply;
  std::string shown;
  const auto hear_chunk = [&] {
    const auto frame = events_->next_event(15s);
    if (!frame || !*frame) return false;
    if ((*frame)->event == "chat-stream-chunk") {
      const Json chunk = data(**frame);
      reply = chunk["message_id"];
      if (chunk["chunk"]["content"].is_string()) shown += chunk["chunk"]["content"];
    }
    return true;
  };
  while (shown.empty()) ASSERT_TRUE(hear_chunk());
  {
    auto writer = open_program_database();
    ASSERT_TRUE(writer.set_busy_timeout(10s));
    ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE"));
    g_chat_words_blocked.notify();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(writer.execute("ROLLBACK"));
  }
  while (shown.find("w30 ") == std::string::npos) ASSERT_TRUE(hear_chunk());
  std::this_thread::sleep_for(3s);
  events_.reset();
  run_->kill();

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(
      column("SELECT content FROM messages WHERE id = '" + reply + "'"),
      std::vector<std::string>{shown + "\n\n<!-- tarsk-stream-error -->\nTarsk was closed while "
                                       "this response was running. This stale response has been "
                                       "marked as failed."});
}

// A reply that never ends is ended by the program at its bound on text, with
// a stored error; the service is not read far ahead of the reply.
TEST_F(ChatTurnE2eTest, AReplyThatNeverEndsStopsAtItsBound) {
  add_key();
  ok("send_message", send_args(id_, "e1", "endless"));
  // On a busy machine the reply's chunk events (256 of them, of 256 KiB
  // each) can outrun this reader, whose listener is then dropped as too far
  // behind: the error event is checked when it was heard, the stored reply
  // always.
  std::optional<platform::SseFrame> error;
  while (!error) {
    auto frame = events_->next_event(60s);
    if (!frame || !*frame) break;
    if ((*frame)->event == "chat-stream-error") error = **frame;
  }
  if (error) {
    const Json failure = data(*error);
    EXPECT_EQ(failure["kind"], "reply_too_large");
    EXPECT_EQ(failure["error"], "The reply passed the limit of 64 MiB of text and was stopped");
  }
  const std::string replies =
      "SELECT id FROM messages WHERE role = 'assistant' AND status = "
      "'error' AND conversation_id = '" +
      id_ + "'";
  for (int i = 0; i < 2400 && column(replies).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(column(replies).size(), 1u);
  const std::string reply = column(replies)[0];
  // The text streamed so far is kept, with the error after it.
  EXPECT_EQ(column("SELECT status || '|' || (length(content) BETWEEN 67108864 AND 68157440) || "
                   "'|' || substr(content, 1, 3) FROM messages WHERE id = '" +
                   reply + "'"),
            std::vector<std::string>{"error|1|xxx"});
  const auto tail = column("SELECT substr(content, -120) FROM messages WHERE id = '" + reply + "'");
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_THAT(tail[0], HasSubstr("The reply passed the limit of 64 MiB of text and was stopped"));
  // The service went on writing only until the socket's and the stream's
  // buffers were full, which is far below the reply's bound.
  for (int i = 0; i < 200 && g_chat_endless_sent.load() == 0; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(g_chat_endless_sent.load(), 64u << 20);
  EXPECT_LT(g_chat_endless_sent.load(), (64u << 20) + (32u << 20));
}

// The built-in fetch server gets the call and refuses the page: it is on
// this machine (as every page a test can serve is).
TEST_F(ChatTurnE2eTest, ToolCallsReachTheEnabledMcpServer) {
  add_key();
  Json args = send_args(id_, "t1", "fetch");
  args["enabledMcpServerIds"] = {"builtin-fetch"};
  ok("send_message", args);
  const auto frames = reply_events("t1");
  EXPECT_THAT(frames.back().data, HasSubstr("\"outcome\":\"complete\""));
  const std::string reply = data(frames[0])["message_id"];
  const auto stored = column("SELECT content FROM messages WHERE id = '" + reply + "'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(stored[0], ::testing::StartsWith(
                             "\n\n:::mcp {\"name\":\"@tarsk/fetch\",\"tool\":\"fetch_url\""));
  EXPECT_THAT(stored[0], HasSubstr("Failed to fetch " + g_page_url +
                                   ": fetching this machine or a private network is not allowed"));
  EXPECT_THAT(stored[0], ::testing::EndsWith("\n:::\n\nDone"));
  EXPECT_EQ(column("SELECT status || '|' || server_id FROM tool_executions"),
            std::vector<std::string>{"failed|builtin-fetch"});
  for (const auto& request : upstream_.requests()) EXPECT_NE(request.target, "/page");
  // The model was offered the server's tools.
  EXPECT_THAT(upstream_.requests().front().body, HasSubstr("\"name\":\"fetch_url\""));
}

TEST_F(ChatTurnE2eTest, FailedRepliesAreStoredWithTheirKindsAndNeverShowTheKey) {
  add_key();
  exec(
      "INSERT OR REPLACE INTO settings (key, value) VALUES "
      "('chat_stream_first_packet_timeout_secs', '1'), ('chat_stream_idle_timeout_secs', '1')");
  const struct {
    std::string text;
    std::string kind;
    std::string message;  // a part of it
    bool timeout;
  } cases[] = {
      {"cut", "incomplete_stream", "Stream ended without a protocol terminal event", false},
      {"denied", "provider_error", "Invalid key", false},
      {"webpage", "provider_error",
       "answered with a web page (HTTP 200, text/html), not a stream of events: check the "
       "provider's Base URL and API Path",
       false},
      {"filter", "content_filter", "Provider filtered the response", false},
      {"length-tools", "incomplete_tool_calls", "Output limit reached before tool calls completed",
       false},
      {"stall-first", "first_packet_timeout", "模型首包超时，已超过 1 秒未收到响应", true},
      {"stall-idle", "idle_timeout", "模型响应空闲超时，已超过 1 秒未收到新内容", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string stream = "f" + std::to_string(n++);
    ok("send_message", send_args(id_, stream, c.text));
    const auto frames = reply_events(stream);
    ASSERT_GE(frames.size(), 2u);
    const auto& error = frames[frames.size() - 2];
    EXPECT_EQ(error.event, "chat-stream-error");
    const Json failure = data(error);
    EXPECT_EQ(failure["kind"], c.kind);
    EXPECT_THAT(std::string(failure["error"]), HasSubstr(c.message));
    EXPECT_EQ(failure.contains("timeout_secs"), c.timeout);
    EXPECT_THAT(frames.back().data, HasSubstr("\"outcome\":\"error\""));
    const std::string reply = failure["message_id"];
    const auto stored =
        column("SELECT status || '|' || content FROM messages WHERE id = '" + reply + "'");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_THAT(stored[0], ::testing::StartsWith("error|"));
    EXPECT_THAT(stored[0], HasSubstr(c.message));
    // Nothing had arrived: the text names where the request went.
    if (c.text == "denied" || c.text == "webpage") {
      EXPECT_THAT(stored[0], ::testing::EndsWith("\n\nBase URL: " + upstream_.url("/v1") +
                                                 "\nAPI Path: (default)\nModel: m\nProvider: "
                                                 "Fake (Custom)"));
    }
  }
  // The 401 body quoted the key: it is redacted wherever the reply went.
  expect_secret_nowhere(kChatTurnKey);
}

// A provider's custom header may carry a credential: echoed in a refusal, its
// value is redacted wherever the key would be.
TEST_F(ChatTurnE2eTest, CustomHeaderValuesAreRedactedWhereverKeysAre) {
  constexpr std::string_view kHeaderSecret = "hdr-secret-5531-xyz";
  add_key();
  ok("update_provider",
     {{"id", provider_id_},
      {"input", {{"custom_headers", R"({"X-Secret":")" + std::string(kHeaderSecret) + "\"}"}}}});
  ok("send_message", send_args(id_, "h1", "plain"));
  const auto frames = reply_events("h1");
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 2].event, "chat-stream-error");
  EXPECT_THAT(frames[frames.size() - 2].data, HasSubstr("Bad header: [REDACTED]"));
  EXPECT_THAT(frames.back().data, HasSubstr("Bad header: [REDACTED]"));
  const Json tested = ok("test_model", {{"testId", provider_id_ + "/m"},
                                        {"providerId", provider_id_},
                                        {"modelId", "m"},
                                        {"onEvent", "channel:m"}});
  EXPECT_THAT(base::json::compact(tested), HasSubstr("Bad header: [REDACTED]"));
  // Every event sent so far, the title's included.
  std::string seen;
  while (auto frame = events_->next_event(2s)) {
    if (!*frame) break;
    seen += (*frame)->event + " " + (*frame)->data + "\n";
  }
  for (const auto& f : frames) seen += f.data;
  EXPECT_THAT(seen, Not(HasSubstr(kHeaderSecret)));
  EXPECT_THAT(
      column("SELECT content FROM messages WHERE role = 'assistant'"),
      ::testing::Each(::testing::AllOf(HasSubstr("[REDACTED]"), Not(HasSubstr(kHeaderSecret)))));
  EXPECT_THAT(run_->output(), Not(HasSubstr(kHeaderSecret)));
  EXPECT_THAT(testing::read_file(run_->data_dir() / "logs" / "tarsk.log"),
              Not(HasSubstr(kHeaderSecret)));
}

TEST_F(ChatTurnE2eTest, CancellingStopsTheStreamAndKeepsThePartialReply) {
  add_key();
  const int left_before = g_chat_slow_disconnects.load();
  ok("send_message", send_args(id_, "c1", "slow"));
  auto first = testing::next_named(*events_, "chat-stream-chunk");
  ASSERT_TRUE(first);
  const std::string reply = data(*first)["message_id"];
  // A second message while the reply streams is refused.
  EXPECT_EQ(error("send_message", send_args(id_, "c2", "plain")),
            "当前会话已有回复正在生成，请等待完成或停止后再发送");
  EXPECT_EQ(ok("cancel_stream", {{"conversationId", id_}, {"streamId", "c1"}}), Json());
  auto terminal = testing::next_named(*events_, "chat-stream-terminal");
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->data, R"({"conversation_id":")" + id_ + R"(","message_id":")" + reply +
                                R"(","stream_id":"c1","outcome":"cancelled","error":null})");
  EXPECT_EQ(column("SELECT status || '|' || content FROM messages WHERE id = '" + reply + "'"),
            std::vector<std::string>{"partial|Hel"});
  // The service saw the request go away.
  for (int i = 0; i < 100 && g_chat_slow_disconnects.load() == left_before; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(g_chat_slow_disconnects.load(), left_before);
  // The run is over: nothing active, and the conversation accepts a message.
  // The run leaves the registry as it finishes, just after its terminal
  // event: a loaded machine may show it for a moment longer.
  Json active = ok("list_active_conversation_runs");
  for (int i = 0; i < 200 && active != Json::array(); ++i) {
    std::this_thread::sleep_for(50ms);
    active = ok("list_active_conversation_runs");
  }
  EXPECT_EQ(active, Json::array());
  EXPECT_EQ(error("cancel_stream", {{"conversationId", id_}}),
            "No active stream matched the cancellation request for conversation " + id_);
  ok("send_message", send_args(id_, "c3", "plain"));
  EXPECT_THAT(names(reply_events("c3")).back(), "chat-stream-terminal");
}

TEST_F(ChatTurnE2eTest, CancellingDuringCompressionStoresTheStoppedReply) {
  add_key();
  // A small window and a long history: the turn must summarise first.
  ok("save_models", {{"providerId", provider_id_},
                     {"models",
                      {{{"provider_id", provider_id_},
                        {"model_id", "m"},
                        {"name", "m"},
                        {"model_type", "Chat"},
                        {"capabilities", {"TextChat"}},
                        {"context_window", 8000},
                        {"max_output_tokens", 1000},
                        {"enabled", true}}}}});
  for (const auto& sql : testing::long_history_sql(id_)) exec(sql);
  auto sent = std::async(std::launch::async,
                         [&] { return call("send_message", send_args(id_, "k1", "next")); });
  // Wait for the summary request, then stop the turn.
  bool asked = false;
  for (int i = 0; i < 200 && !asked; ++i) {
    for (const auto& r : upstream_.requests()) {
      if (r.body.find("对话摘要助手") != std::string::npos) asked = true;
    }
    if (!asked) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(asked) << sent.get().body;
  ok("cancel_stream", {{"conversationId", id_}, {"streamId", "k1"}});
  const auto answer = sent.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
  const auto frames = reply_events("k1");
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(frames.back().data, HasSubstr("\"outcome\":\"cancelled\""));
  const std::string reply = data(frames.back())["message_id"];
  EXPECT_EQ(
      column("SELECT status || '|' || version_index FROM messages WHERE id = '" + reply + "'"),
      std::vector<std::string>{"partial|0"});
  EXPECT_EQ(column("SELECT message_count FROM conversations WHERE id = '" + id_ + "'"),
            std::vector<std::string>{"22"});
}

TEST_F(ChatTurnE2eTest, TwoConversationsStreamAtOnce) {
  add_key();
  const std::string other = new_conversation();
  ok("send_message", send_args(id_, "a", "slow"));
  ok("send_message", send_args(other, "b", "other"));
  // A stream id cannot be taken twice.
  EXPECT_EQ(error("send_message", send_args(new_conversation(), "a", "plain")),
            "Stream a is already active");
  const auto b = reply_events("b");
  EXPECT_THAT(b.back().data, HasSubstr("\"outcome\":\"complete\""));
  ok("cancel_stream", {{"conversationId", id_}});
  EXPECT_THAT(reply_events("a").back().data, HasSubstr("\"outcome\":\"cancelled\""));
}

TEST_F(ChatTurnE2eTest, AFailedPreparationIsRolledBack) {
  Json unknown_mode = send_args(id_, "p0", "plain");
  unknown_mode["historyMode"] = "both";
  EXPECT_THAT(error("send_message", unknown_mode), HasSubstr("historyMode"));
  // No key: the turn cannot be prepared; the user message goes again.
  const std::string text = error("send_message", send_args(id_, "p1", "plain"));
  EXPECT_THAT(text, HasSubstr("send preparation failed: "));
  EXPECT_THAT(text, HasSubstr("; rollback errors: none"));
  EXPECT_EQ(column("SELECT count(*) FROM messages"), std::vector<std::string>{"0"});
  EXPECT_EQ(column("SELECT message_count FROM conversations WHERE id = '" + id_ + "'"),
            std::vector<std::string>{"0"});
  // Both registrations were released.
  add_key();
  ok("send_message", send_args(id_, "p2", "plain"));
  EXPECT_THAT(reply_events("p2").back().data, HasSubstr("\"outcome\":\"complete\""));
}

}  // namespace
}  // namespace tarsk
