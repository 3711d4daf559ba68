/*
 * Tests the text a model writes for the program: context summaries, search queries and
 * conversation titles. A scripted HTTP upstream plays the model, so a test queues replies first,
 * then runs a command or calls the engine directly, and finally checks the result, the requests
 * the upstream recorded, the events sent and the rows left in the database. Replies are used up in
 * the order they were queued, so their order must match the order of the calls. Cleaning and
 * budget rules that need no server are checked as plain function tests.
 */
#include "app/commands/conversations/compression_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/conversations/search_query.hpp"
#include "app/commands/turns/auto_compression.hpp"
#include "app/commands/turns/compression_engine.hpp"
#include "app/commands/turns/titles.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/crypto.hpp"
#include "core/repo/conversation/conversation_placement.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "platform/event_sink.hpp"
#include "providers/registry.hpp"
#include "providers/request_context.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using nlohmann::ordered_json;
using testing::FakeConnection;
using testing::FakeHttpServer;
using namespace std::chrono_literals;

// Serves both as the provider's stored key and as text echoed in scripted 401 bodies, so searching
// an error or event for it shows whether the key leaked through.
constexpr std::string_view kKey = "sk-compress-secret-42";
// Expected straight after the transcript in a summary request. The tests append it to the prefix
// they look for, which proves that no further message follows the last one named.
constexpr std::string_view kInstructionStart = "\n\n";

// An OpenAI-style upstream answering each chat request with the next scripted
// reply (status and summary text); the requests are recorded by the server.
class ScriptedUpstream {
 public:
  // The handler captures this and takes its answers from the queue, one per request. Its loop lets
  // one connection carry several requests, as a client that keeps connections open will do.
  ScriptedUpstream()
      : server_([this](FakeConnection& conn) {
          while (conn.read_request()) {
            auto [status, text] = next();
            // Status 0 is a marker in the script and is never sent. The request stays unanswered
            // until the client disconnects or 20 seconds pass, which gives a test time to cancel.
            if (status == 0) {  // stall until the client leaves
              conn.wait_for_disconnect(20s);
              return;
            }
            // For any other status the text is the raw response body, so a test must queue the
            // complete error JSON. Only with 200 is the text wrapped as an assistant message.
            if (status != 200) {
              conn.respond(status, text, {{"Content-Type", "application/json"}});
              continue;
            }
            // The usage numbers are fixed, and they come back in the search query errors as
            // completion_tokens=5 and total_tokens=15.
            ordered_json body = {
                {"id", "cmpl-1"},
                {"object", "chat.completion"},
                {"model", "m-chat"},
                {"choices",
                 {{{"index", 0},
                   {"message", {{"role", "assistant"}, {"content", text}}},
                   {"finish_reason", "stop"}}}},
                {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
            conn.respond(200, base::json::compact(body), {{"Content-Type", "application/json"}});
          }
        }) {}

  // Queue the reply before the call that will use it; the lock is needed because the server's
  // handler pops from the same queue.
  void reply(std::string text, int status = 200) {
    std::lock_guard lock(mutex_);
    replies_.emplace_back(status, std::move(text));
  }
  // The chat messages of the n-th request (from 0).
  ordered_json messages(std::size_t n) const { return body(n).at("messages"); }
  ordered_json body(std::size_t n) const {
    // at(n) throws if the request never arrived, and value() throws if its body was not JSON, so a
    // wrong index fails the test instead of reading past the end.
    return base::json::parse(server_.requests().at(n).body).value();
  }
  std::size_t request_count() const { return server_.requests().size(); }
  bool wait_for_requests(std::size_t n) const { return server_.wait_for_requests(n); }
  std::string url() const { return server_.url("/v1"); }

 private:
  std::pair<int, std::string> next() {
    std::lock_guard lock(mutex_);
    // A request beyond the script gets a 500 at once, so an unexpected extra call shows up as an
    // error and not as a hang.
    if (replies_.empty()) return {500, "{\"error\":\"unscripted\"}"};
    auto out = replies_.front();
    replies_.pop_front();
    return out;
  }
  std::mutex mutex_;
  std::deque<std::pair<int, std::string>> replies_;
  // Declared last so that the mutex and the queue, which the handler uses, are constructed before
  // the server and destroyed after it.
  FakeHttpServer server_;
};

// Gives each test one conversation whose provider is the scripted upstream. Tests reach it through
// ok and error with args(), or pass registry_ and app_ to the engine functions themselves.
class CompressionCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal assertion only leaves the function it stands in, so the macro is needed to stop here
    // when the base setup fails.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    states_.manage(registry_);
    app_.events = &events_;
    add_commands(compression_commands());
    add_commands(title_commands());
    add_commands(search_query_commands());
    // The provider has to exist before the conversation, which stores its id.
    provider_id_ = add_provider(true);
    auto conversation = core::create_conversation(db_.pool(), {"Talk", "m-chat", provider_id_, {}});
    ASSERT_TRUE(conversation) << conversation.error().display();
    id_ = conversation->id;
    // compress_context refuses a conversation that does not use smart_summary, so the override is
    // set for every test and changed only where the refusal itself is tested.
    sql("UPDATE conversations SET context_strategy_override = 'smart_summary' WHERE id = '" + id_ +
        "'");
  }

  // Creates a provider that points at the upstream and offers the model m-chat. Without a key it
  // serves the test for the missing key error; with one, the key is encrypted under the state's
  // master key before it is stored.
  std::string add_provider(bool with_key) {
    core::CreateProviderInput input;
    input.name = "Fake";
    input.provider_type = core::ProviderType::custom;
    input.api_host = upstream_.url();
    input.enabled = true;
    auto provider = core::create_provider_record(db_.pool(), input);
    EXPECT_TRUE(provider);
    if (with_key) {
      auto sealed = core::encrypt_secret(kKey, state_->master_key);
      EXPECT_TRUE(core::add_provider_key_record(db_.pool(), provider->id, *sealed, "sk-..."));
    }
    core::Model model;
    model.model_id = "m-chat";
    model.name = "m-chat";
    model.enabled = true;
    EXPECT_TRUE(core::save_provider_models(db_.pool(), provider->id, {model}));
    return provider->id;
  }

  // A failed assertion marks the test as failed but returns only from this helper, because ASSERT
  // macros do not leave the calling function.
  void sql(const std::string& statement) {
    auto conn = db_.pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute(statement)) << statement;
  }

  // `turns` user questions, each with its answer; returns the ids in order.
  std::vector<std::string> add_turns(int turns) {
    // In the returned list, turn k of this call has its question at index 2k and its answer at
    // 2k+1. The numbers in the texts run on across calls: after add_turns(4), add_turns(2) writes
    // questions 4 and 5.
    std::vector<std::string> ids;
    auto conn = db_.pool().acquire();
    for (int i = 0; i < turns; ++i) {
      auto user =
          core::create_message(**conn, id_, core::MessageRole::user,
                               "question " + std::to_string(next_turn_), {}, std::nullopt, 0);
      // The answer carries a think block, while the expected transcripts read "assistant: answer
      // 0", so these tests also check that thinking is left out of what gets summarised. The user
      // message's id makes the answer a child of its question.
      auto answer = core::create_message(**conn, id_, core::MessageRole::assistant,
                                         "<think>hm</think>answer " + std::to_string(next_turn_),
                                         {}, user->id, 0);
      ids.push_back(user->id);
      ids.push_back(answer->id);
      ++next_turn_;
    }
    return ids;
  }
  void add_system(std::string_view content) {
    auto conn = db_.pool().acquire();
    ASSERT_TRUE(
        core::create_message(**conn, id_, core::MessageRole::system, content, {}, std::nullopt, 0));
  }

  // The condition is pasted into the statement as SQL, while the conversation id is bound. The
  // count comes back as text, so the tests compare it with strings such as "2".
  std::string count(const std::string& where) {
    auto conn = db_.pool().acquire();
    auto stmt = (*conn)->prepare(
        "SELECT count(*) AS n FROM messages WHERE conversation_id = ?1 AND " + where);
    EXPECT_TRUE(stmt->bind_all(id_));
    EXPECT_TRUE(*stmt->step());
    return std::to_string(*stmt->get_int64("n"));
  }

  ordered_json args() const { return {{"conversationId", id_}}; }

  // Waits until `count` events of that name were recorded (the background
  // title work sends them).
  std::vector<platform::RecordedEvent> wait_events(std::string_view name, std::size_t count) {
    // Polls up to 1000 times with 10 ms pauses, about ten seconds. On a timeout it returns
    // whatever has arrived, so the caller must check the size before indexing.
    for (int i = 0; i < 1000 && events_.named(name).size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return events_.named(name);
  }

  // Being the first member here, the upstream outlives the registry and the event sink when the
  // fixture is destroyed.
  ScriptedUpstream upstream_;
  std::shared_ptr<providers::ProviderRegistry> registry_ =
      std::make_shared<providers::ProviderRegistry>();
  platform::RecordingEventSink events_;
  std::string provider_id_;
  std::string id_;
  int next_turn_ = 0;
};

// Follows one summary through its whole life. The steps build on each other: request 0 is the
// first compression, request 1 the merge and request 2 the retry.
TEST_F(CompressionCommandsTest, CompressMergeRetryAndDelete) {
  const auto first = add_turns(4);
  // The line break at the end is deliberate: the summary is kept untrimmed, and the merge request
  // further down shows it again.
  upstream_.reply("S1\n");
  const Json summary = ok("compress_context", args());
  EXPECT_EQ(summary["summary_text"], "S1\n");
  // The last turn's question has its answer kept, so the range ends one
  // message earlier: the second answer.
  EXPECT_EQ(summary["compressed_until_message_id"], first[3]);
  EXPECT_EQ(summary["model_used"], "m-chat");
  const ordered_json request = upstream_.messages(0);
  EXPECT_EQ(request[0]["content"], kInitialCompressionPrompt);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the text
  // starts with this prefix. The wording after it is not checked.
  EXPECT_EQ(request[1]["content"].get<std::string>().rfind(
                "对话内容：\nuser: question 0\nassistant: answer 0\nuser: question 1\nassistant: "
                "answer 1" +
                    std::string(kInstructionStart),
                0),
            0u);
  const auto compressed = events_.named(kConversationCompressedEvent);
  ASSERT_EQ(compressed.size(), 1u);
  const ordered_json payload = base::json::parse(compressed[0].payload).value();
  EXPECT_EQ(payload["conversation_id"], id_);
  EXPECT_EQ(payload["marker_message"]["content"], "<!-- context-compressed -->");
  // The event carries the same summary object the command returned, so a listener needs no second
  // query.
  EXPECT_EQ(payload["summary"], summary);

  // Two more turns: the new range continues the summary and merges it.
  add_turns(2);
  upstream_.reply("S2");
  const Json merged = ok("compress_context", args());
  // The id and creation time stay the same, so a merge updates the existing summary and does not
  // add another.
  EXPECT_EQ(merged["id"], summary["id"]);
  EXPECT_EQ(merged["created_at"], summary["created_at"]);
  EXPECT_EQ(upstream_.messages(1)[0]["content"], kMergeCompressionPrompt);
  const std::string merge_text = upstream_.messages(1)[1]["content"];
  // The new part starts at question 2, the first message after the stored end point, even though
  // it was already there during the first run. Three line breaks follow S1: its own and the two
  // that separate the parts.
  EXPECT_EQ(merge_text.rfind("已有摘要：\nS1\n\n\n新增对话内容：\nuser: question 2\n", 0), 0u)
      << merge_text;
  // Each compression adds its own marker message, although there is still one summary.
  EXPECT_EQ(count("content = '<!-- context-compressed -->'"), "2");

  // Retry re-summarises the stored source text with the initial prompt.
  upstream_.reply("S3");
  // A retry changes only the summary text; the source text and the end point must stay as the
  // merge left them.
  const Json retried = ok("retry_compression", args());
  EXPECT_EQ(retried["summary_text"], "S3");
  EXPECT_EQ(retried["source_text"], merged["source_text"]);
  EXPECT_EQ(retried["compressed_until_message_id"], merged["compressed_until_message_id"]);
  EXPECT_EQ(upstream_.messages(2)[0]["content"], kInitialCompressionPrompt);
  // The stored source text is sent as the content of a single user message, so its own "user:" and
  // "assistant:" labels appear nested after the outer "user: ".
  EXPECT_EQ(upstream_.messages(2)[1]["content"].get<std::string>().rfind(
                "对话内容：\nuser: " + merged["source_text"].get<std::string>() +
                    std::string(kInstructionStart),
                0),
            0u);
  // Exactly one update event exists after three model calls, so the two compressions did not send
  // this one.
  ASSERT_EQ(events_.named(kSummaryUpdatedEvent).size(), 1u);
  EXPECT_EQ(ok("get_compression_summary", args()), retried);

  // Delete keeps the clear markers.
  add_system("<!-- context-clear -->");
  // Deleting removes the summary and both compression markers and answers null. The clear marker
  // has to survive because it still limits the history.
  EXPECT_EQ(ok("delete_compression", args()), Json());
  EXPECT_EQ(ok("get_compression_summary", args()), Json());
  EXPECT_EQ(count("content = '<!-- context-compressed -->'"), "0");
  EXPECT_EQ(count("content = '<!-- context-clear -->'"), "1");
}

TEST_F(CompressionCommandsTest, SecondCompressionWithoutNewMessagesStartsAfresh) {
  add_turns(3);
  upstream_.reply("S1");
  ok("compress_context", args());
  upstream_.reply("S2");
  // Nothing was added since S1, so there is no new part to merge. The command still calls the
  // model, and the new summary covers the old range again.
  const Json again = ok("compress_context", args());
  EXPECT_EQ(again["summary_text"], "S2");
  // No earlier summary: the whole range since the last clear once more.
  EXPECT_EQ(upstream_.messages(1)[0]["content"], kInitialCompressionPrompt);
  EXPECT_EQ(upstream_.messages(1)[1]["content"].get<std::string>().rfind(
                "对话内容：\nuser: question 0\n", 0),
            0u);
  EXPECT_EQ(count("content = '<!-- context-compressed -->'"), "2");
}

TEST_F(CompressionCommandsTest, Refusals) {
  // Retrying needs a stored summary and fails without one, while reading and deleting answer null
  // even for an unknown conversation.
  EXPECT_EQ(error("retry_compression", args()), "No compression summary to retry");
  EXPECT_EQ(ok("get_compression_summary", {{"conversationId", "unknown"}}), Json());
  EXPECT_EQ(ok("delete_compression", {{"conversationId", "unknown"}}), Json());

  // One turn is two messages, and all of them fall within the part that is kept.
  add_turns(1);
  EXPECT_EQ(error("compress_context", args()),
            "No messages to compress (not enough beyond keep-last-N)");

  add_turns(3);
  // The upstream repeats the key in its error message. The command must pass on the failure
  // without the key and leave no marker behind.
  upstream_.reply(std::string("{\"error\":{\"message\":\"bad key ") + std::string(kKey) + "\"}}",
                  401);
  const std::string failed = error("compress_context", args());
  EXPECT_EQ(failed.rfind("Summary generation failed: ", 0), 0u) << failed;
  EXPECT_EQ(failed.find(kKey), std::string::npos) << failed;
  EXPECT_EQ(count("content = '<!-- context-compressed -->'"), "0");

  // Whitespace alone counts as empty, and an image data URI is refused even in the middle of other
  // text.
  upstream_.reply("   ");
  EXPECT_EQ(error("compress_context", args()), "Summary generation returned empty content");
  upstream_.reply("see data:image/png;base64,AAAA");
  EXPECT_EQ(error("compress_context", args()), "Summary generation returned inline image data");

  sql("UPDATE conversations SET context_strategy_override = 'raw_truncate' WHERE id = '" + id_ +
      "'");
  EXPECT_EQ(error("compress_context", args()),
            "Manual compression is available only when the conversation uses smart_summary");
  // The key is checked before the strategy.
  sql("UPDATE conversations SET provider_id = '" + add_provider(false) + "' WHERE id = '" + id_ +
      "'");
  EXPECT_EQ(error("compress_context", args()), "No API key configured");
  // The three requests are the 401, the blank reply and the image reply. The other refusals were
  // made before the model was called.
  EXPECT_EQ(upstream_.request_count(), 3u);
}

TEST(CompressionBudgetTest, Budgets) {
  core::AppSettings settings;
  // 128000 - 124416 is 3584, or 1024 + 2560. The last case sets compression_max_tokens to 4000,
  // which takes the place of the 1024 while the 2560 stays.
  EXPECT_EQ(compression_input_budget(128000, settings), 124416u);
  EXPECT_EQ(compression_input_budget(8192, settings), 6656u);
  // The result is unsigned, so a window too small for the deductions must give 0 and not wrap
  // around to a huge budget. An unknown window gives no budget at all, which is different from 0.
  EXPECT_EQ(compression_input_budget(1000, settings), 0u);
  EXPECT_EQ(compression_input_budget(std::nullopt, settings), std::nullopt);
  settings.compression_max_tokens = 4000;
  EXPECT_EQ(compression_input_budget(128000, settings), 128000u - 4000 - 2560);
}

TEST(SearchQueryCleaningTest, Answers) {
  // The cases cover the cleaning steps together: code fence, label in any letter case, quotes,
  // first non-blank line and the cut at 500 characters. Only one label is removed, so "Query:
  // query: twice" keeps the second. In the errors content_chars counts the raw reply, so two bare
  // quotes give 2.
  static const struct {
    std::string content;
    std::optional<std::string> thinking;
    std::string expected;  // the query, or the reason after "!"
  } cases[] = {
      {"```text\nQuery: \"tokio runtime panic\"\n```", std::nullopt, "tokio runtime panic"},
      {"SEARCH QUERY: rust 1.80 release", std::nullopt, "rust 1.80 release"},
      {"搜索查询：「北京天气」", std::nullopt, "北京天气"},
      {"\n\n  first line \nsecond line", std::nullopt, "first line"},
      {"Query: query: twice", std::nullopt, "query: twice"},
      {"   ", std::nullopt,
       "!empty content (thinking absent, content_chars=3, completion_tokens=0, total_tokens=0)"},
      {"\"\"", std::string("plan"),
       "!empty content (thinking present, content_chars=2, completion_tokens=0, total_tokens=0)"},
      {"see DATA:IMAGE/png;base64,AAAA", std::nullopt,
       "!generated search query contains inline image data"},
      {std::string(600, 'q'), std::nullopt, std::string(500, 'q')},
  };
  for (const auto& c : cases) {
    providers::ChatResponse reply;
    reply.content = c.content;
    reply.thinking = c.thinking;
    const auto got = clean_generated_search_query(reply);
    // Folds both outcomes into one string, so a single comparison covers the query and the error
    // text.
    EXPECT_EQ(got ? *got : "!" + got.error(), c.expected) << c.content;
  }
}

TEST(SearchQueryMessagesTest, LastSixFlattened) {
  std::vector<core::ChatMessage> history;
  // Of m0 to m7 only the last six, m2 to m7, may appear. The line break in each message and the
  // tab in the question must turn into spaces, so that every message keeps to one line.
  for (int i = 0; i < 8; ++i) {
    history.push_back(
        core::text_message(i % 2 ? "assistant" : "user", "m" + std::to_string(i) + "\nx"));
  }
  const auto messages = build_search_query_messages(history, "and\tthen?", false);
  EXPECT_EQ(messages[0], core::text_message("system", std::string(kSearchQueryPrompt)));
  EXPECT_EQ(core::content_text(messages[1].content),
            "Conversation history:\nUser: m2 x\nAssistant: m3 x\nUser: m4 x\nAssistant: m5 x\n"
            "User: m6 x\nAssistant: m7 x\n\nLatest user message:\nand then?\n\n"
            "Return only the search query.");
  // The last argument selects the retry prompt. apply_no_system_role then turns the system message
  // into a user message, with its text unchanged.
  auto retry = build_search_query_messages({}, "q", true);
  apply_no_system_role(retry, true);
  EXPECT_EQ(retry[0], core::text_message("user", std::string(kSearchQueryRetryPrompt)));
  EXPECT_TRUE(core::content_text(retry[1].content).starts_with("Conversation history:\n(none)\n"));
  // The lengths pin the prompt texts: an edit that changes a length must be made here as well.
  EXPECT_EQ(kSearchQueryPrompt.size(), 488u);
  EXPECT_EQ(kSearchQueryRetryPrompt.size(), 256u);
}

TEST_F(CompressionCommandsTest, SearchQueryRetriedOnceWhenEmpty) {
  add_turns(1);
  // The clear marker hides the turn before it, which is why the request below shows "(none)" as
  // history.
  add_system("<!-- context-clear -->");
  const ordered_json query_args = {{"conversationId", id_},
                                   {"content", "<!-- search:x -->\nold\n---\n\nwhat about it?"}};
  // The blank first reply leads to a second request with its own prompt and a limit of 1024 tokens
  // in place of 96.
  upstream_.reply("  ");
  upstream_.reply("```\nQuery: \"the query\"\n```");
  EXPECT_EQ(ok("generate_search_query", query_args), "the query");
  const ordered_json first = upstream_.body(0);
  EXPECT_EQ(first["max_tokens"], 96);
  EXPECT_EQ(first["messages"][0]["content"], kSearchQueryPrompt);
  // Only the text after the "---" line counts as the user's message; the search block before it is
  // dropped.
  EXPECT_EQ(first["messages"][1]["content"],
            "Conversation history:\n(none)\n\nLatest user message:\nwhat about it?\n\n"
            "Return only the search query.");
  EXPECT_EQ(upstream_.body(1)["max_tokens"], 1024);
  EXPECT_EQ(upstream_.messages(1)[0]["content"], kSearchQueryRetryPrompt);

  upstream_.reply("");
  upstream_.reply("\"\"");
  // When both attempts yield nothing, the error gives the reason for each, in order.
  EXPECT_EQ(error("generate_search_query", query_args),
            "AI returned empty search query after retry: initial empty content (thinking absent, "
            "content_chars=0, completion_tokens=5, total_tokens=15); retry empty content (thinking "
            "absent, content_chars=2, completion_tokens=5, total_tokens=15)");
  // A failed call is not retried.
  upstream_.reply("{\"error\":{\"message\":\"denied\"}}", 401);
  error("generate_search_query", query_args);
  // Two requests for the success, two for the double failure and one for the 401 make five.
  EXPECT_EQ(upstream_.request_count(), 5u);
}

TEST(TitleValidationTest, Cleaning) {
  // Quotes are stripped and each run of whitespace becomes one space. A title of 40 characters is
  // cut to 30 plus three dots, so the result can be 33 long.
  EXPECT_EQ(validate_generated_title("\"Rust   async\n  runtimes\"\n"), "Rust async runtimes");
  EXPECT_EQ(validate_generated_title(std::string(40, 'x')), std::string(30, 'x') + "...");
  EXPECT_EQ(validate_generated_title("DATA:IMAGE/png;base64,AA").error(),
            "AI-generated title contains inline image data");
  EXPECT_EQ(kDefaultTitlePrompt.size(), 177u);
}

TEST_F(CompressionCommandsTest, TitleRegenerationRetriesAnEmptyAnswerOnce) {
  // Without a user message the command itself fails, before any event is sent, so no listener is
  // left waiting for a closing event.
  EXPECT_EQ(error("regenerate_conversation_title", args()),
            "No user message found to generate title from");
  EXPECT_TRUE(events_.events().empty());

  auto conn = db_.pool().acquire();
  auto user = core::create_message(**conn, id_, core::MessageRole::user, "How do lifetimes work?",
                                   {}, std::nullopt, 0);
  // The emoji is the 500th character but takes four bytes in UTF-8. The request must contain it
  // whole and nothing of "tail", which shows that the cut counts characters and not bytes.
  ASSERT_TRUE(core::create_message(**conn, id_, core::MessageRole::assistant,
                                   std::string(499, 'a') + "\U0001F600tail", {}, user->id, 0));
  upstream_.reply(" \n");
  upstream_.reply("\"Rust  lifetimes\"");
  // The command answers null at once and the title arrives through events, so the test has to wait
  // for the closing one before it looks at the rest.
  EXPECT_EQ(ok("regenerate_conversation_title", args()), Json());
  const auto generating = wait_events(kTitleGeneratingEvent, 2);
  ASSERT_EQ(generating.size(), 2u);
  EXPECT_EQ(generating[0].payload,
            "{\"conversation_id\":\"" + id_ + "\",\"generating\":true,\"error\":null}");
  EXPECT_EQ(generating[1].payload,
            "{\"conversation_id\":\"" + id_ + "\",\"generating\":false,\"error\":null}");
  const auto updated = events_.named(kTitleUpdatedEvent);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].payload,
            "{\"conversation_id\":\"" + id_ + "\",\"title\":\"Rust lifetimes\"}");
  // The title event comes before the closing generating event.
  const auto all = events_.events();
  // The full order is generating true, title updated, generating false, which puts the title at
  // index 1.
  EXPECT_EQ(all[1].name, kTitleUpdatedEvent);

  const ordered_json first = upstream_.body(0);
  EXPECT_EQ(first["max_tokens"], 1024);
  EXPECT_EQ(first["temperature"], 0.3);
  EXPECT_EQ(first["messages"][0]["content"], kDefaultTitlePrompt);
  EXPECT_EQ(first["messages"][1]["content"],
            "User: How do lifetimes work?\n\nAssistant: " + std::string(499, 'a') + "\U0001F600");
  // The blank first answer is retried with the limit raised from 1024 to 4096.
  EXPECT_EQ(upstream_.body(1)["max_tokens"], 4096);

  // Failures arrive as the error of the closing event, the key redacted.
  events_.clear();
  upstream_.reply(std::string("{\"error\":{\"message\":\"bad ") + std::string(kKey) + "\"}}", 401);
  // The command still succeeds when the model call fails, because the failure belongs to the
  // background work.
  EXPECT_EQ(ok("regenerate_conversation_title", args()), Json());
  const auto failed = wait_events(kTitleGeneratingEvent, 2);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[1].payload.find("Chat API error: "), std::string::npos) << failed[1].payload;
  EXPECT_EQ(failed[1].payload.find(kKey), std::string::npos) << failed[1].payload;
}

// Calls auto_compress_context directly with an input built by hand, so a test can vary the
// strategy, the budget or the mode on its own.
class AutoCompressionTest : public CompressionCommandsTest {
 protected:
  // Five turns and the question being answered now.
  AutoCompressInput turn(core::MultiModelContinuationMode mode) {
    // Five turns and the open question make eleven stored messages, with the question at index 10.
    add_turns(5);
    auto conn = db_.pool().acquire();
    auto current =
        core::create_message(**conn, id_, core::MessageRole::user, "and now?", {}, std::nullopt, 0);
    AutoCompressInput in;
    in.stored_messages = *core::list_context_messages(**conn, id_);
    in.history = *core::build_history_messages(
        ".", in.stored_messages, 0, in.stored_messages.size(), {}, current->id, std::nullopt);
    in.current_user_message_id = current->id;
    in.strategy = core::ContextStrategy::smart_summary;
    in.input_budget = 0;
    // The budget is the estimate for the whole history less one token, so the history is too large
    // by the smallest possible amount and must be compressed.
    for (const auto& m : in.history.messages) *in.input_budget += core::estimate_message_tokens(m);
    *in.input_budget -= 1;
    in.mode = mode;
    in.conversation = *core::get_conversation(**conn, id_);
    in.documents_root = ".";
    auto provider = core::get_provider(db_.pool(), provider_id_);
    in.target = {*provider, "m-chat", provider->keys.front().id, std::string(kKey), std::nullopt};
    // The flag is shared, so a test can keep a copy of the pointer and cancel a run whose input
    // has been moved away.
    in.cancel = std::make_shared<std::atomic<bool>>(false);
    return in;
  }
  // Takes the input by value: a test that passes a named input without moving it can change it and
  // run it again.
  std::expected<core::ContextPlan, AutoCompressError> run(AutoCompressInput in) {
    return auto_compress_context(db_.pool(), state_->master_key, *registry_, app_, std::move(in));
  }
  std::string summary_count() {
    auto conn = db_.pool().acquire();
    // Counts the summaries of all conversations, unlike count, which looks at the messages of one.
    auto stmt = (*conn)->prepare("SELECT count(*) AS n FROM conversation_summaries");
    EXPECT_TRUE(*stmt->step());
    return std::to_string(*stmt->get_int64("n"));
  }
};

TEST_F(AutoCompressionTest, OversizedTurnIsSummarisedAndStored) {
  auto in = turn(core::MultiModelContinuationMode::selected);
  // Copied first because the input is moved into run, and the ids are needed for the last check.
  const auto stored = in.stored_messages;
  upstream_.reply("AUTO");
  auto plan = run(std::move(in));
  ASSERT_TRUE(plan) << plan.error().text;
  // The summary, then the last two messages before the question, then it.
  ASSERT_EQ(plan->messages.size(), 4u);
  EXPECT_EQ(core::content_text(plan->messages[0].content),
            std::string(core::kSummaryMessageHeader) + "\nAUTO");
  EXPECT_EQ(core::content_text(plan->messages[3].content), "and now?");
  const std::string summarised = upstream_.messages(0)[1]["content"];
  EXPECT_NE(summarised.find("user: question 3\nassistant: answer 3"), std::string::npos);
  EXPECT_EQ(summarised.find("question 4"), std::string::npos);
  EXPECT_EQ(summary_count(), "1");
  const auto events = events_.named(kConversationCompressedEvent);
  ASSERT_EQ(events.size(), 1u);
  const auto payload = base::json::parse(events[0].payload).value();
  // Questions have even indexes and answers odd ones, so index 7 is answer 3, the last message in
  // the summarised text. Question 4 and its answer stay as they are.
  EXPECT_EQ(payload["summary"]["compressed_until_message_id"], stored[7].id);
}

TEST_F(AutoCompressionTest, PerModelModeStoresNothing) {
  upstream_.reply("TURN ONLY");
  // In this mode the summary shapes only the returned plan. There must be no summary row, no
  // marker and no event, since each of them would outlast the turn.
  auto plan = run(turn(core::MultiModelContinuationMode::per_model));
  ASSERT_TRUE(plan) << plan.error().text;
  EXPECT_EQ(core::content_text(plan->messages[0].content),
            std::string(core::kSummaryMessageHeader) + "\nTURN ONLY");
  EXPECT_EQ(summary_count(), "0");
  EXPECT_EQ(count("content = '<!-- context-compressed -->'"), "0");
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(AutoCompressionTest, WithinBudgetOrRawStrategiesNeverCompress) {
  auto in = turn(core::MultiModelContinuationMode::selected);
  // The history is still over budget here, so it is the strategy alone that prevents the
  // compression.
  in.strategy = core::ContextStrategy::raw_truncate;
  ASSERT_TRUE(run(in));
  in.strategy = core::ContextStrategy::smart_summary;
  in.input_budget = 1'000'000;
  auto plan = run(in);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->messages.size(), in.history.messages.size());
  // Covers both runs above. No reply was queued, so a model call would also have met the
  // upstream's 500.
  EXPECT_EQ(upstream_.request_count(), 0u);
  // Keep-last-N covering everything leaves nothing to summarise.
  in.input_budget = 1;
  // A budget of 1 forces a compression, but keeping 50 messages covers all eleven, so the run
  // fails with its own message.
  in.conversation.compression_keep_last_n = 50;
  EXPECT_EQ(run(in).error().text, kKeepLastNLeavesNothing);
}

TEST_F(AutoCompressionTest, CancelWhileTheSummaryIsAwaited) {
  auto in = turn(core::MultiModelContinuationMode::selected);
  // The pointer is copied before the input is moved, so that the thread and the run share one
  // flag.
  auto cancel = in.cancel;
  upstream_.reply("", 0);
  std::thread canceller([&] {
    // Waiting for the request to arrive makes the cancel fall while the reply is awaited and not
    // before the call has started.
    upstream_.wait_for_requests(1);
    cancel->store(true);
  });
  auto plan = run(std::move(in));
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().cancelled);
  EXPECT_EQ(summary_count(), "0");
}

TEST_F(CompressionCommandsTest, SmallWindowFoldsBatchesThroughTheMergePrompt) {
  // A window of 4000 leaves a budget of 2464 tokens: batches of 616.
  core::Model model;
  // Saves the fixture's model again, this time with a context window; without a window there is no
  // budget to split by.
  model.model_id = "m-chat";
  model.name = "m-chat";
  model.enabled = true;
  model.context_window = 4000;
  ASSERT_TRUE(core::save_provider_models(db_.pool(), provider_id_, {model}));
  auto conn = db_.pool().acquire();
  for (int i = 0; i < 4; ++i) {
    auto user =
        core::create_message(**conn, id_, core::MessageRole::user,
                             "q" + std::to_string(i) + std::string(1600, 'x'), {}, std::nullopt, 0);
    ASSERT_TRUE(core::create_message(**conn, id_, core::MessageRole::assistant,
                                     "a" + std::to_string(i), {}, user->id, 0));
  }
  // The number of batches depends on the token estimate, so four replies are queued and the test
  // reads back how many were used.
  for (const char* text : {"B1", "B2", "B3", "B4"}) upstream_.reply(text);
  const Json summary = ok("compress_context", args());
  const std::size_t requests = upstream_.request_count();
  ASSERT_GE(requests, 2u);
  // The last reply used is the final summary: with two requests it is B2.
  EXPECT_EQ(summary["summary_text"], "B" + std::to_string(requests));
  EXPECT_EQ(upstream_.messages(0)[0]["content"], kInitialCompressionPrompt);
  EXPECT_TRUE(upstream_.messages(0)[1]["content"].get<std::string>().starts_with("对话内容：\n"));
  // Requests count from 0 and replies from B1, so request n has to carry Bn, the answer to the
  // request before it. Request 1, for example, starts from B1.
  for (std::size_t n = 1; n < requests; ++n) {
    EXPECT_EQ(upstream_.messages(n)[0]["content"], kMergeCompressionPrompt);
    EXPECT_TRUE(upstream_.messages(n)[1]["content"].get<std::string>().starts_with(
        "已有摘要：\nB" + std::to_string(n) + "\n\n新增对话内容：\n"));
  }
  // The source text is the transcript of everything summarised, unbatched.
  EXPECT_TRUE(summary["source_text"].get<std::string>().starts_with("对话内容：\nuser: q0"));
}

TEST_F(CompressionCommandsTest, DeletedCompressionProviderFallsBackWithAWarning) {
  // Setting values are stored as JSON, hence the inner quotes. No provider has the id "gone", so
  // the model named next to it must not be used either.
  ASSERT_TRUE(core::set_setting(db_.pool(), "compression_provider_id", "\"gone\""));
  ASSERT_TRUE(core::set_setting(db_.pool(), "compression_model_id", "\"other-model\""));
  ASSERT_TRUE(core::set_setting(db_.pool(), "compression_prompt", "\"\""));
  add_turns(4);
  upstream_.reply("S");
  // Starts before the command so that it catches the warning, which must appear exactly once.
  testing::LogCapture logs;
  const Json summary = ok("compress_context", args());
  EXPECT_EQ(summary["model_used"], "m-chat");
  EXPECT_EQ(logs.starting_with("Compression model provider not found").size(), 1u);
  // An empty prompt setting is sent as it is.
  EXPECT_EQ(upstream_.messages(0)[0]["content"], "");
  EXPECT_EQ(upstream_.body(0)["model"], "m-chat");
}

TEST_F(CompressionCommandsTest, AutomaticTitleEventOrder) {
  // The input is put together by hand and run_automatic_title is called directly, so all events
  // are there when it returns and no waiting is needed.
  TitleInput input;
  input.user_text = "  \"Why is   the sky blue?\"  ";
  input.assistant_text = "";
  input.model_id = "m-chat";
  input.provider = *core::get_provider(db_.pool(), provider_id_);
  input.context = providers::build_provider_request_context(
      input.provider, std::string(kKey), input.provider.keys.front().id, input.settings);
  upstream_.reply("Sky colour");
  run_automatic_title(db_.pool(), state_->master_key, *registry_, app_, id_, input);
  std::vector<std::string> seen;
  for (const auto& event : events_.events()) seen.push_back(event.name + " " + event.payload);
  const std::string c = "{\"conversation_id\":\"" + id_ + "\",";
  // A title made from the question comes first, with quotes stripped and spaces collapsed, so the
  // conversation has a name while the model works. The generated title then replaces it before the
  // closing event.
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "conversation-title-updated " + c + "\"title\":\"Why is the sky blue?\"}",
                "conversation-title-generating " + c + "\"generating\":true,\"error\":null}",
                "conversation-title-updated " + c + "\"title\":\"Sky colour\"}",
                "conversation-title-generating " + c + "\"generating\":false,\"error\":null}"}));
  // No answer part when the reply is empty.
  EXPECT_EQ(upstream_.messages(0)[1]["content"], "User: " + input.user_text);
}

TEST_F(CompressionCommandsTest, TitleModelFallbacks) {
  TitleInput input;
  input.user_text = "hello";
  input.model_id = "m-chat";
  input.provider = *core::get_provider(db_.pool(), provider_id_);
  input.context = providers::build_provider_request_context(
      input.provider, std::string(kKey), input.provider.keys.front().id, input.settings);
  input.settings.title_summary_prompt = "";
  // Only one of the two title keys: the conversation's model, silently.
  input.settings.title_summary_model_id = "title-model";
  upstream_.reply("One");
  testing::LogCapture logs;
  EXPECT_EQ(generate_conversation_title(db_.pool(), state_->master_key, *registry_, input), "One");
  EXPECT_EQ(upstream_.body(0)["model"], "m-chat");
  EXPECT_EQ(upstream_.messages(0)[0]["content"], "");
  EXPECT_TRUE(logs.starting_with("Title summary").empty());

  // With both ids set but the provider missing, the same fallback happens and is logged once.
  input.settings.title_summary_provider_id = "deleted";
  upstream_.reply("Two");
  EXPECT_EQ(generate_conversation_title(db_.pool(), state_->master_key, *registry_, input), "Two");
  EXPECT_EQ(upstream_.body(1)["model"], "m-chat");
  EXPECT_EQ(logs.starting_with("Title summary provider not found, falling back: ").size(), 1u);

  // A budget already at 4096: no retry.
  input.settings.title_summary_max_tokens = 4096;
  upstream_.reply("  ");
  EXPECT_EQ(generate_conversation_title(db_.pool(), state_->master_key, *registry_, input).error(),
            "AI returned empty title");
  EXPECT_EQ(upstream_.request_count(), 3u);
}

}  // namespace
}  // namespace tarsk::app
