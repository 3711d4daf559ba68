// Summaries, titles and search queries of the real program through its
// bridge, on its own database file, against a loopback OpenAI-style service
// that records every request: compress, merge after a boundary, retry,
// delete; title regeneration and its events; a search query whose empty
// first answer is asked for once more.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeConnection;
using testing::FakeHttpServer;

constexpr std::string_view kCompressionKey = "sk-e2e-compress-7";

// Runs the real program against a scripted chat service. A test queues answers with reply(),
// writes history with turns(), invokes a bridge command through ok(), then checks the result, the
// event stream and, through request(), what the service was sent. Answers are used in the order
// they were queued, one per request, so a test must queue them before the command that needs them.
class ModelTextE2eTest : public testing::ProgramTest {
 protected:
  ModelTextE2eTest()
      : upstream_([this](FakeConnection& conn) {
          // Looping over read_request() lets one connection carry several requests. An empty queue
          // is not an error: text stays empty and the request still gets a 200 with empty content.
          while (conn.read_request()) {
            std::string text;
            {
              // The lock covers only the queue, which the test body also fills through reply();
              // building and sending the answer happen outside it.
              std::lock_guard lock(mutex_);
              if (!replies_.empty()) {
                text = std::move(replies_.front());
                replies_.pop_front();
              }
            }
            Json body = {
                {"id", "c1"},
                {"object", "chat.completion"},
                {"model", "m"},
                {"choices",
                 {{{"index", 0},
                   {"message", {{"role", "assistant"}, {"content", text}}},
                   {"finish_reason", "stop"}}}},
                {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}};
            conn.respond(200, base::json::compact(body), {{"Content-Type", "application/json"}});
          }
        }) {}

  // The order matters: the key, the model and the conversation all need the provider id that the
  // first command returns, and the provider's address comes from the already constructed
  // upstream_.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start());
    const Json provider = ok("create_provider", {{"input",
                                                  {{"name", "Fake"},
                                                   {"provider_type", "custom"},
                                                   {"api_host", upstream_.url("/v1")},
                                                   {"enabled", true}}}});
    const std::string provider_id = provider["id"];
    ok("add_provider_key", {{"providerId", provider_id}, {"rawKey", kCompressionKey}});
    ok("save_models", {{"providerId", provider_id},
                       {"models",
                        {{{"provider_id", provider_id},
                          {"model_id", "m"},
                          {"name", "m"},
                          {"model_type", "Chat"},
                          {"capabilities", {"TextChat"}},
                          {"enabled", true}}}}});
    id_ = ok("create_conversation",
             {{"title", "t"}, {"modelId", "m"}, {"providerId", provider_id}})["id"];
    // Set directly in the database, and for this conversation only, because the compression test
    // depends on the summary strategy.
    exec("UPDATE conversations SET context_strategy_override = 'smart_summary' WHERE id = '" + id_ +
         "'");
  }

  // Adds complete question and answer pairs for the half-open range [from, to). Timestamps rise by
  // one per message: turn 0 gets 100 and 101, turn 3 gets 106 and 107, so a later turns(4, 6)
  // continues at 108 without overlap. Writing rows directly sends no chat request, so request()
  // counts only the calls made by the commands under test. Repeating an index would reuse the ids
  // u<n> and a<n>.
  void turns(int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string n = std::to_string(i);
      exec(
          "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at, "
          "version_index, is_active, status) VALUES ('u" +
          n + "', '" + id_ +
          "', 'user', "
          "'question " +
          n + "', '[]', " + std::to_string(100 + 2 * i) + ", 0, 1, 'complete')");
      exec(
          "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at, "
          "parent_message_id, version_index, is_active, status) VALUES ('a" +
          n + "', '" + id_ + "', 'assistant', 'answer " + n + "', '[]', " +
          std::to_string(101 + 2 * i) + ", 'u" + n + "', 0, 1, 'complete')");
    }
  }
  void reply(std::string text) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(text));
  }
  // Counts from zero over the whole test, not per command; at() throws if fewer requests have
  // arrived.
  Json request(std::size_t n) { return base::json::parse(upstream_.requests().at(n).body).value(); }
  Json args() const { return {{"conversationId", id_}}; }

  // Declared before upstream_, as is replies_, so both exist before the server can call its
  // handler and are destroyed only after it.
  std::mutex mutex_;
  std::deque<std::string> replies_;
  FakeHttpServer upstream_;
  std::string id_;
};

TEST_F(ModelTextE2eTest, CompressMergeRetryDelete) {
  // Opened before any command, so the stream is already listening when the events are sent.
  auto events = platform::SseClient::open(info_.port, info_.token);
  ASSERT_TRUE(events) << events.error();
  turns(0, 4);
  reply("first summary");
  const Json first = ok("compress_context", args());
  // Of turns 0 to 3, the summary covers 0 and 1; the two newest stay outside it.
  EXPECT_EQ(first["compressed_until_message_id"], "a1");
  auto compressed = testing::next_named(**events, "conversation:compressed");
  ASSERT_TRUE(compressed);
  EXPECT_EQ(base::json::parse(compressed->data).value()["summary"], first);

  turns(4, 6);
  reply("merged summary");
  const Json merged = ok("compress_context", args());
  // With six turns the boundary moves on from a1 to a3, again leaving two turns out. The id stays
  // the same, so the merge keeps the summary's identity.
  EXPECT_EQ(merged["compressed_until_message_id"], "a3");
  EXPECT_EQ(merged["id"], first["id"]);
  // The merge prompt holds the old summary and then only what follows the old boundary a1, hence
  // it starts at question 2.
  const std::string merge_text = request(1)["messages"][1]["content"];
  EXPECT_TRUE(
      merge_text.starts_with("已有摘要：\nfirst summary\n\n新增对话内容：\nuser: question 2\n"))
      << merge_text;

  reply("retried summary");
  const Json retried = ok("retry_compression", args());
  EXPECT_EQ(retried["summary_text"], "retried summary");
  // A retry replaces the summary's text but works from the same source text as the merge.
  EXPECT_EQ(retried["source_text"], merged["source_text"]);
  ASSERT_TRUE(testing::next_named(**events, "conversation:summary-updated"));
  EXPECT_EQ(ok("get_compression_summary", args()), retried);

  EXPECT_EQ(ok("delete_compression", args()), Json());
  EXPECT_EQ(ok("get_compression_summary", args()), Json());
  // Checked in the database itself, since deleting the summary must also leave no marker message
  // in the history.
  auto conn = open_program_database();
  EXPECT_EQ(testing::query_value(conn,
                                 "SELECT count(*) FROM messages WHERE content = "
                                 "'<!-- context-compressed -->'"),
            "0");
}

TEST_F(ModelTextE2eTest, TitleAndSearchQuery) {
  auto events = platform::SseClient::open(info_.port, info_.token);
  ASSERT_TRUE(events) << events.error();
  turns(0, 1);
  // The quotes and the double space are deliberate: the title event below must show them stripped
  // and collapsed to one space.
  reply("\"Questions  answered\"");
  // The command itself returns null; the title arrives through events, in the order generating
  // true, new title, generating false.
  EXPECT_EQ(ok("regenerate_conversation_title", args()), Json());
  auto generating = testing::next_named(**events, "conversation-title-generating");
  ASSERT_TRUE(generating);
  EXPECT_EQ(generating->data,
            "{\"conversation_id\":\"" + id_ + "\",\"generating\":true,\"error\":null}");
  auto updated = testing::next_named(**events, "conversation-title-updated");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->data,
            "{\"conversation_id\":\"" + id_ + "\",\"title\":\"Questions answered\"}");
  auto done = testing::next_named(**events, "conversation-title-generating");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data,
            "{\"conversation_id\":\"" + id_ + "\",\"generating\":false,\"error\":null}");
  EXPECT_EQ(request(0)["messages"][1]["content"], "User: question 0\n\nAssistant: answer 0");

  // The empty answer forces a second request, whose answer must lose its label and quotes.
  reply("");
  reply("Query: \"answer zero meaning\"");
  EXPECT_EQ(ok("generate_search_query", {{"conversationId", id_}, {"content", "and then?"}}),
            "answer zero meaning");
  // Request 0 was the title, so 1 and 2 are the two search attempts; the second raises the token
  // limit from 96 to 1024. A total of three shows that nothing more was asked.
  EXPECT_EQ(request(1)["max_tokens"], 96);
  EXPECT_EQ(request(2)["max_tokens"], 1024);
  EXPECT_EQ(upstream_.requests().size(), 3u);
}

}  // namespace
}  // namespace tarsk
