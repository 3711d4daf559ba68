// Replies kept in their place, in the real program. Turns quicker than the
// second the stamps count in: the test moves the stored exchanges' stamps a
// while ahead, so that the next message is stamped in the same second as the
// reply before it, as a reply under a second and a quick follow-up are. A
// reply regenerated after the next question was sent then shares that
// second with it; every reader of the conversation, and the next requests
// to the loopback model service, still see each reply right after its
// question.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"
#include "tests/support/files.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;
using testing::chat_delta;
using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::HasSubstr;

std::string reply_order_last_user_text(const Json& body) {
  std::string last;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "user" && m["content"].is_string()) last = m["content"];
  }
  return last;
}

// A streamed reply reads "{model}:{last user text}"; a plain completion (a
// search query) reads "query".
void serve_reply_order(FakeConnection& conn) {
  while (auto request = conn.read_request()) {
    const Json body = base::json::parse(request->body).value_or(Json::object());
    if (!body.value("stream", false)) {
      const Json reply = {
          {"id", "c"},
          {"object", "chat.completion"},
          {"choices",
           {{{"index", 0},
             {"message", {{"role", "assistant"}, {"content", "query"}}},
             {"finish_reason", "stop"}}}},
          {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
      conn.respond(200, base::json::compact(reply), {{"Content-Type", "application/json"}});
      continue;
    }
    conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    conn.write_sse(chat_delta({{"content", body.value("model", std::string()) + ":" +
                                               reply_order_last_user_text(body)}}));
    conn.write_sse(chat_delta(Json::object(), "stop"));
    conn.write_sse("[DONE]");
    conn.end_chunks();
  }
}

// "role:text" per message; a message of parts gives its texts, and
// "+image" for each image part.
Lines reply_order_lines(const Json& messages, const char* text_key = "content") {
  Lines out;
  for (const auto& m : messages) {
    std::string text;
    if (m[text_key].is_array()) {
      for (const auto& part : m[text_key]) {
        text += part.value("type", "") == "text" ? part.value("text", "") : " +image";
      }
    } else {
      text = m[text_key].get<std::string>();
    }
    out.push_back(m["role"].get<std::string>() + ":" + text);
  }
  return out;
}

class ReplyOrderE2eTest : public testing::ProgramTest {
 protected:
  ReplyOrderE2eTest() : upstream_(serve_reply_order) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start());
    provider_id_ = add_chat_provider(upstream_.url("/v1"), "m", "sk-order");
    Json models = Json::array();
    for (const char* model : {"m", "m2"}) {
      Json entry = {{"provider_id", provider_id_}, {"model_id", model}, {"name", model}};
      entry["model_type"] = "Chat";
      entry["capabilities"] = {"TextChat"};
      entry["enabled"] = true;
      models.push_back(std::move(entry));
    }
    ok("save_models", {{"providerId", provider_id_}, {"models", models}});
    id_ = ok("create_conversation",
             {{"title", "t"}, {"modelId", "m"}, {"providerId", provider_id_}})["id"];
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events.has_value());
    events_ = std::move(*events);
  }

  // Waits for the terminal event of `stream`; its payload.
  std::string terminal(const std::string& stream) {
    for (int i = 0; i < 200; ++i) {
      auto frame = events_->next_event(15s);
      if (!frame || !*frame) break;
      if ((*frame)->event == "chat-stream-terminal" &&
          (*frame)->data.find("\"stream_id\":\"" + stream + "\"") != std::string::npos)
        return (*frame)->data;
    }
    return "";
  }
  std::string send(const std::string& stream, const std::string& text,
                   const std::string& history_mode = "selected") {
    const Json user = ok("send_message", {{"conversationId", id_},
                                          {"streamId", stream},
                                          {"content", text},
                                          {"historyMode", history_mode},
                                          {"attachments", Json::array()}});
    EXPECT_THAT(terminal(stream), HasSubstr(R"("outcome":"complete")"));
    return user["id"];
  }
  // What a reply quicker than a second leaves: the stored stamps sit where
  // a next message written now takes the stamp of the last reply.
  // (The program may still be writing the exchange's title.)
  void move_stamps_ahead() {
    auto conn = open_program_database();
    ASSERT_TRUE(conn.set_busy_timeout(10s));
    auto moved = conn.run(
        "UPDATE messages SET created_at = created_at + 600 WHERE conversation_id = ?1", id_);
    ASSERT_TRUE(moved) << moved.error().message;
  }
  std::string one(const std::string& sql) {
    const auto values = column(sql);
    return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " rows>";
  }
  std::string active_reply(const std::string& user) {
    return one("SELECT id FROM messages WHERE parent_message_id = '" + user +
               "' AND is_active = 1");
  }
  // The streamed requests' messages, the last one first: "role:text".
  Lines streamed_request(std::size_t from_last = 0) {
    std::vector<Lines> requests;
    for (const auto& r : upstream_.requests()) {
      const Json body = base::json::parse(r.body).value_or(Json::object());
      if (!body.value("stream", false)) continue;
      requests.push_back(reply_order_lines(body["messages"]));
    }
    return from_last < requests.size() ? requests[requests.size() - 1 - from_last] : Lines{};
  }

  FakeHttpServer upstream_;
  std::string provider_id_;
  std::string id_;
  std::unique_ptr<platform::SseClient> events_;
};

TEST_F(ReplyOrderE2eTest, RegeneratedRepliesSortRightAfterTheirQuestionInEveryReader) {
  const std::string first = send("s1", "first");
  move_stamps_ahead();
  const std::string second = send("s2", "second");
  // The quick follow-up shares the second of the reply before it.
  ASSERT_EQ(one("SELECT created_at FROM messages WHERE id = '" + second + "'"),
            one("SELECT created_at FROM messages WHERE parent_message_id = '" + first + "'"));
  ok("regenerate_message", {{"conversationId", id_}, {"streamId", "r1"}, {"userMessageId", first}});
  EXPECT_THAT(terminal("r1"), HasSubstr(R"("outcome":"complete")"));
  move_stamps_ahead();
  const std::string third = send("s3", "third");
  ok("regenerate_with_model", {{"conversationId", id_},
                               {"streamId", "r2"},
                               {"userMessageId", second},
                               {"targetProviderId", provider_id_},
                               {"targetModelId", "m2"}});
  EXPECT_THAT(terminal("r2"), HasSubstr(R"("outcome":"complete")"));
  // Both regenerated versions came after the next question and took the
  // stamp of their first version, which that question shares.
  for (const auto& [user, next] : {std::pair{first, second}, std::pair{second, third}}) {
    ASSERT_EQ(one("SELECT created_at FROM messages WHERE id = '" + active_reply(user) + "'"),
              one("SELECT created_at FROM messages WHERE id = '" + next + "'"));
    ASSERT_EQ(one("SELECT rowid > (SELECT rowid FROM messages WHERE id = '" + next +
                  "') FROM messages WHERE id = '" + active_reply(user) + "'"),
              "1");
  }

  const Lines thread = {"user:first",          "assistant:m:first", "user:second",
                        "assistant:m2:second", "user:third",        "assistant:m:third"};
  const Json conversation = {{"conversationId", id_}};
  EXPECT_EQ(reply_order_lines(ok("list_messages", conversation)), thread);
  EXPECT_EQ(reply_order_lines(ok("list_message_summaries", conversation), "content_preview"),
            thread);

  // Paged back two at a time: the page boundaries fall between the tied
  // rows and neither repeat nor skip one.
  Lines paged;
  Json page_args = {{"conversationId", id_}, {"limit", 2}};
  for (int i = 0; i < 5; ++i) {
    const Json page = ok("list_messages_page", page_args);
    Lines lines = reply_order_lines(page["messages"]);
    paged.insert(paged.begin(), lines.begin(), lines.end());
    if (!page["has_older"].get<bool>()) break;
    page_args["beforeMessageId"] = page["oldest_message_id"];
  }
  EXPECT_EQ(paged, thread);
  EXPECT_EQ(reply_order_lines(ok("list_messages_window", {{"conversationId", id_},
                                                          {"anchorMessageId", second},
                                                          {"beforeLimit", 1},
                                                          {"afterLimit", 1}})["messages"]),
            (Lines{"assistant:m:first", "user:second", "assistant:m2:second"}));
  EXPECT_EQ(reply_order_lines(ok("list_messages_after", {{"conversationId", id_},
                                                         {"afterMessageId", active_reply(first)},
                                                         {"limit", 2}})["messages"]),
            (Lines{"user:second", "assistant:m2:second"}));

  // (The first exchange named the conversation.)
  const std::string title = one("SELECT title FROM conversations WHERE id = '" + id_ + "'");
  EXPECT_EQ(ok("export_conversation", {{"conversationId", id_}, {"format", "markdown"}}),
            "# " + title +
                "\n\n## User\n\nfirst\n\n## Assistant\n\nm:first\n\n## User\n\nsecond\n\n"
                "## Assistant\n\nm2:second\n\n## User\n\nthird\n\n## Assistant\n\nm:third\n\n");
  const auto exported = base::json::parse(
      ok("export_conversation", {{"conversationId", id_}, {"format", "json"}}).get<std::string>());
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(reply_order_lines((*exported)["messages"]), thread);

  // A branch copies the thread in its order up to the regenerated reply.
  const Json branch =
      ok("branch_conversation",
         {{"conversationId", id_}, {"untilMessageId", active_reply(second)}, {"asChild", false}});
  EXPECT_EQ(reply_order_lines(ok("list_messages", {{"conversationId", branch["id"]}})),
            Lines(thread.begin(), thread.begin() + 4));

  // The search query is asked with the history in its order.
  EXPECT_EQ(ok("generate_search_query", {{"conversationId", id_}, {"content", "more"}}), "query");
  std::string asked;
  for (const auto& r : upstream_.requests()) {
    if (r.body.find("Conversation history:") != std::string::npos) asked = r.body;
  }
  EXPECT_THAT(asked, HasSubstr("Conversation history:\\nUser: first\\nAssistant: m:first\\nUser: "
                               "second\\nAssistant: m2:second\\nUser: third\\nAssistant: "
                               "m:third\\n"));

  // The next turns send the history in its order, with the chosen replies
  // and with each model's own.
  send("s4", "fourth");
  Lines sent = thread;
  sent.push_back("user:fourth");
  EXPECT_EQ(streamed_request(), sent);
  send("s5", "fifth", "per_model");
  sent = {"user:first",         "assistant:m:first",  "user:second",
          "assistant:m:second", "user:third",         "assistant:m:third",
          "user:fourth",        "assistant:m:fourth", "user:fifth"};
  EXPECT_EQ(streamed_request(), sent);
}

// Three quick turns (stamps ahead of the clock), then a compression: the
// marker stands right after the last message it summarises, so that a
// branch holds whole rounds and the next request sends the summary and the
// rounds kept.
TEST_F(ReplyOrderE2eTest, TheCompressionMarkerStandsWhereTheSummaryEnds) {
  ok("update_conversation",
     {{"id", id_},
      {"input", {{"context_strategy_override", "smart_summary"}, {"compression_keep_last_n", 2}}}});
  for (const char* text : {"q0", "q1", "q2"}) {
    send(std::string("s-") + text, text);
    move_stamps_ahead();
  }
  const Json summary = ok("compress_context", {{"conversationId", id_}});
  const std::string marker =
      one("SELECT id FROM messages WHERE content = '<!-- context-compressed -->'");
  EXPECT_EQ(summary["compressed_until_message_id"],
            active_reply(one("SELECT id FROM messages WHERE content = 'q1'")));
  EXPECT_EQ(reply_order_lines(ok("list_messages", {{"conversationId", id_}})),
            (Lines{"user:q0", "assistant:m:q0", "user:q1", "assistant:m:q1",
                   "system:<!-- context-compressed -->", "user:q2", "assistant:m:q2"}));
  EXPECT_EQ(one("SELECT created_at FROM messages WHERE id = '" + marker + "'"),
            one("SELECT created_at FROM messages WHERE content = 'm:q1'"));

  const Json branch =
      ok("branch_conversation",
         {{"conversationId", id_},
          {"untilMessageId", active_reply(one("SELECT id FROM messages WHERE content = "
                                              "'q2' AND conversation_id = '" +
                                              id_ + "'"))},
          {"asChild", false}});
  EXPECT_EQ(reply_order_lines(ok("list_messages", {{"conversationId", branch["id"]}})),
            (Lines{"user:q2", "assistant:m:q2"}));

  send("s-q3", "q3");
  EXPECT_EQ(streamed_request(),
            (Lines{"system:[对话历史摘要 / Conversation History Summary]\nquery", "user:q2",
                   "assistant:m:q2", "user:q3"}));
}

// A multi-model run asked right after a reply: its question takes that
// reply's second, which may lie ahead of the clock; its answers, the one of
// a target that cannot start among them, are stamped no earlier than it.
TEST_F(ReplyOrderE2eTest, AMultiModelRunRightAfterAReplyAnswersAfterItsQuestion) {
  send("s1", "first");
  move_stamps_ahead();
  const std::string keyless = ok("create_provider", {{"input",
                                                      {{"name", "Keyless"},
                                                       {"provider_type", "custom"},
                                                       {"api_host", upstream_.url("/v1")},
                                                       {"enabled", true}}}})["id"];
  const Json started =
      ok("start_multi_model_run", {{"conversationId", id_},
                                   {"content", "together"},
                                   {"targets",
                                    {{{"providerId", provider_id_}, {"modelId", "m"}},
                                     {{"providerId", keyless}, {"modelId", "x"}}}}});
  const std::string question = started["activeRun"]["parentMessageId"];
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    auto frame = testing::next_named(*events_, "multi-model-run-updated");
    ASSERT_TRUE(frame);
    ended = base::json::parse(frame->data).value()["activeRun"].is_null();
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(reply_order_lines(ok("list_messages", {{"conversationId", id_}})),
            (Lines{"user:first", "assistant:m:first", "user:together", "assistant:m:together"}));
  EXPECT_EQ(
      one("SELECT count(*) FROM messages WHERE parent_message_id = '" + question +
          "' AND created_at >= (SELECT created_at FROM messages WHERE id = '" + question + "')"),
      "2");
}

// An imported chat whose stamps all tie keeps the order of its file, a
// reply that follows a reply included.
TEST_F(ReplyOrderE2eTest, AnImportedChatWithTiedStampsKeepsItsFileOrder) {
  const auto folder = home_.path() / "export";
  std::filesystem::create_directories(folder);
  std::string mapping;
  const char* chain[][3] = {{"q1", "user", "ask"},
                            {"a1", "assistant", "answer"},
                            {"a2", "assistant", "more"},
                            {"q2", "user", "again"},
                            {"a3", "assistant", "last"}};
  std::string parent;
  for (const auto& [id, role, text] : chain) {
    if (!mapping.empty()) mapping += ", ";
    mapping += "\"" + std::string(id) + "\": {" +
               (parent.empty() ? std::string() : "\"parent\": \"" + parent + "\", ") +
               "\"message\": {\"id\": \"" + id + "\", \"create_time\": 1700000000, " +
               "\"author\": {\"role\": \"" + role + "\"}, \"content\": {\"parts\": [\"" + text +
               "\"]}}}";
    parent = id;
  }
  testing::write_file(folder / "conversations.json",
                      "[{\"id\": \"c1\", \"title\": \"Tied\", \"create_time\": 1700000000, "
                      "\"current_node\": \"a3\", \"mapping\": {" +
                          mapping + "}}]");
  const Json imported =
      ok("import_chatgpt_export", {{"path", (folder / "conversations.json").string()}});
  ASSERT_EQ(imported["importedMessageCount"], 5);
  ASSERT_EQ(one("SELECT count(DISTINCT created_at) FROM messages"), "1");
  const Lines file_order = {"user:ask", "assistant:answer", "assistant:more", "user:again",
                            "assistant:last"};
  const std::string conversation = one("SELECT id FROM conversations WHERE title = 'Tied'");
  EXPECT_EQ(reply_order_lines(ok("list_messages", {{"conversationId", conversation}})), file_order);
  EXPECT_EQ(reply_order_lines(ok("list_messages_page",
                                 {{"conversationId", conversation}, {"limit", 10}})["messages"]),
            file_order);
}

// Imported threads read in their own order, as the three clients write
// them with the stamps real exports carry: a reply without a time, a reply
// stamped before its question, times that fall along the thread, and equal
// times. Each message keeps its own time where that is in order; every
// reader, and the history the next request sends, follow the thread.
class ImportedThreadOrderE2eTest : public ReplyOrderE2eTest {
 protected:
  Lines listed(const std::string& conversation) {
    return reply_order_lines(ok("list_messages", {{"conversationId", conversation}}));
  }
  std::string stamp(const std::string& id) {
    return one("SELECT created_at FROM messages WHERE id = '" + id + "'");
  }
  // Regenerates the reply to `question` with model "m"; the history the
  // service received.
  Lines regenerated_request(const std::string& conversation, const std::string& question) {
    static int n = 0;
    const std::string stream = "import-" + std::to_string(++n);
    ok("regenerate_with_model", {{"conversationId", conversation},
                                 {"streamId", stream},
                                 {"userMessageId", question},
                                 {"targetProviderId", provider_id_},
                                 {"targetModelId", "m"}});
    EXPECT_THAT(terminal(stream), HasSubstr(R"("outcome":"complete")"));
    return streamed_request();
  }
  // Sends `text` as the next turn of an imported conversation (given the
  // test's provider first); the history the service received.
  Lines next_turn(const std::string& conversation, const std::string& text) {
    static int n = 0;
    const std::string stream = "turn-" + std::to_string(++n);
    ok("update_conversation",
       {{"id", conversation}, {"input", {{"provider_id", provider_id_}, {"model_id", "m"}}}});
    ok("send_message", {{"conversationId", conversation},
                        {"streamId", stream},
                        {"content", text},
                        {"attachments", Json::array()}});
    EXPECT_THAT(terminal(stream), HasSubstr(R"("outcome":"complete")"));
    return streamed_request();
  }
  std::filesystem::path zipped(const std::string& folder, const std::string& name) {
    const auto made = testing::run_command("cd " + testing::shell_quote(folder) +
                                           " && zip -qr ../" + name + " .");
    EXPECT_EQ(made.exit_code, 0) << made.output;
    return std::filesystem::path(folder).parent_path() / name;
  }
};

// A conversations.json as the export writes it: a root node without a
// message, a hidden system message, then the thread; times in fractional
// seconds or null.
std::string chatgpt_thread(const std::string& id,
                           const std::vector<std::tuple<std::string, std::string, Json>>& thread) {
  Json mapping = {{"root", {{"id", "root"}, {"message", nullptr}, {"parent", nullptr}}}};
  mapping["sys"] = {
      {"id", "sys"},
      {"parent", "root"},
      {"message",
       {{"id", "sys"},
        {"author", {{"role", "system"}, {"name", nullptr}, {"metadata", Json::object()}}},
        {"create_time", nullptr},
        {"content", {{"content_type", "text"}, {"parts", {""}}}},
        {"status", "finished_successfully"},
        {"metadata", {{"is_visually_hidden_from_conversation", true}}}}}};
  std::string parent = "sys";
  for (const auto& [node, role, time] : thread) {
    mapping[parent]["children"] = {node};
    mapping[node] = {
        {"id", node},
        {"parent", parent},
        {"children", Json::array()},
        {"message",
         {{"id", node},
          {"author", {{"role", role}, {"name", nullptr}, {"metadata", Json::object()}}},
          {"create_time", time},
          {"update_time", nullptr},
          {"content", {{"content_type", "text"}, {"parts", {node}}}},
          {"status", "finished_successfully"},
          {"end_turn", role == "assistant" ? Json(true) : Json()},
          {"weight", 1.0},
          {"metadata", Json::object()},
          {"recipient", "all"}}}};
    parent = node;
  }
  return base::json::compact(Json{{"title", id},
                                  {"create_time", 1700000000.25},
                                  {"update_time", 1700000400.5},
                                  {"mapping", mapping},
                                  {"moderation_results", Json::array()},
                                  {"current_node", parent},
                                  {"conversation_id", id},
                                  {"id", id}});
}

TEST_F(ImportedThreadOrderE2eTest, AChatGptThreadReadsInItsOwnOrder) {
  const auto folder = home_.path() / "export";
  testing::write_file(folder / "conversations.json",
                      "[" +
                          chatgpt_thread("untimed", {{"u1", "user", 1700000001.5},
                                                     {"r1", "assistant", nullptr},
                                                     {"u2", "user", 1700000009.75},
                                                     {"r2", "assistant", 1700000010.5}}) +
                          "," +
                          chatgpt_thread("early", {{"e1", "user", 1700000101.1},
                                                   {"f1", "assistant", 1700000100.7},
                                                   {"e2", "user", 1700000105.0},
                                                   {"f2", "assistant", 1700000105.0}}) +
                          "," +
                          chatgpt_thread("falling", {{"d1", "user", 1700000300.0},
                                                     {"g1", "assistant", 1700000200.0},
                                                     {"d2", "user", 1700000100.0},
                                                     {"g2", "assistant", 1700000050.0}}) +
                          "]");
  ASSERT_EQ(ok("import_chatgpt_export",
               {{"path", (folder / "conversations.json").string()}})["importedMessageCount"],
            12);
  const struct {
    const char* conversation;
    Lines thread;
    std::string question;  // regenerated; the history sent ends with it
  } cases[] = {
      {"untimed", {"user:u1", "assistant:r1", "user:u2", "assistant:r2"}, "u2"},
      {"early", {"user:e1", "assistant:f1", "user:e2", "assistant:f2"}, "e2"},
      {"falling", {"user:d1", "assistant:g1", "user:d2", "assistant:g2"}, "d2"},
  };
  for (const auto& c : cases) {
    const std::string id = std::string("chatgpt-") + c.conversation;
    EXPECT_EQ(listed(id), c.thread) << c.conversation;
    EXPECT_EQ(regenerated_request(id, "chatgpt-" + c.question),
              Lines(c.thread.begin(), c.thread.begin() + 3))
        << c.conversation;
  }
  // Times in order are kept; the others take the time before them.
  EXPECT_EQ(stamp("chatgpt-u1"), "1700000001");
  EXPECT_EQ(stamp("chatgpt-r1"), "1700000001");
  EXPECT_EQ(stamp("chatgpt-r2"), "1700000010");
  EXPECT_EQ(stamp("chatgpt-f1"), "1700000101");
  EXPECT_EQ(stamp("chatgpt-e2"), "1700000105");
  EXPECT_EQ(stamp("chatgpt-g2"), "1700000300");
}

// A chat branched into a new one shares its first messages, ids and all,
// with the chat it came from; the branch, the newer, comes first in the
// export. Each keeps its whole thread: the next turn of the original sends
// the messages before it too, and a second import adds nothing.
TEST_F(ImportedThreadOrderE2eTest, AChatGptChatBranchedIntoANewOneKeepsItsWholeThread) {
  const auto folder = home_.path() / "branched";
  testing::write_file(folder / "conversations.json",
                      "[" +
                          chatgpt_thread("branch", {{"u1", "user", 1700000001.0},
                                                    {"r1", "assistant", 1700000002.0},
                                                    {"u3", "user", 1700000050.0},
                                                    {"r3", "assistant", 1700000051.0}}) +
                          "," +
                          chatgpt_thread("original", {{"u1", "user", 1700000001.0},
                                                      {"r1", "assistant", 1700000002.0},
                                                      {"u2", "user", 1700000009.0},
                                                      {"r2", "assistant", 1700000010.0}}) +
                          "]");
  const Json first =
      ok("import_chatgpt_export", {{"path", (folder / "conversations.json").string()}});
  EXPECT_EQ(first["importedMessageCount"], 8);
  const Lines original = {"user:u1", "assistant:r1", "user:u2", "assistant:r2"};
  EXPECT_EQ(listed("chatgpt-original"), original);
  EXPECT_EQ(listed("chatgpt-branch"),
            (Lines{"user:u1", "assistant:r1", "user:u3", "assistant:r3"}));
  EXPECT_EQ(one("SELECT message_count FROM conversations WHERE id = 'chatgpt-original'"), "4");
  Lines sent = original;
  sent.push_back("user:Add day 3");
  EXPECT_EQ(next_turn("chatgpt-original", "Add day 3"), sent);
  EXPECT_EQ(regenerated_request("chatgpt-branch", "chatgpt-u3"),
            (Lines{"user:u1", "assistant:r1", "user:u3"}));
  const Json again =
      ok("import_chatgpt_export", {{"path", (folder / "conversations.json").string()}});
  EXPECT_EQ(again["importedMessageCount"], 0);
  EXPECT_EQ(again["skippedDuplicateConversationCount"], 2);
}

// A Cherry Studio backup as Cherry Studio writes it: the question's image
// block carries the file's description; a regenerated reply stands beside
// the first under the question's askId, the one shown foldSelected; a topic
// branched from it (listed first) shares its first messages. The image
// reaches its message, each question has one answer in the next request,
// and both topics keep their threads.
TEST_F(ImportedThreadOrderE2eTest, ACherryStudioBackupKeepsFilesVersionsAndBranches) {
  const auto folder = home_.path() / "cherry-whole";
  const Json photo = {{"id", "F"},
                      {"name", "F.png"},
                      {"origin_name", "cat photo.png"},
                      {"path", "/home/me/.config/CherryStudio/Data/Files/F.png"},
                      {"size", 7},
                      {"ext", ".png"},
                      {"type", "image"},
                      {"created_at", "2025-03-01T09:59:00.000Z"},
                      {"count", 1}};
  Json blocks = Json::array();
  const auto message = [&](const std::string& topic, const std::string& id, const std::string& role,
                           const std::string& text, const std::string& ask = "",
                           bool selected = false, bool image = false) {
    Json ids = Json::array({topic + "-" + id + "-text"});
    blocks.push_back({{"id", ids[0]},
                      {"messageId", id},
                      {"type", "main_text"},
                      {"createdAt", "2025-03-01T10:00:00.000Z"},
                      {"status", "success"},
                      {"content", text}});
    if (image) {
      ids.push_back(topic + "-" + id + "-image");
      blocks.push_back({{"id", ids[1]},
                        {"messageId", id},
                        {"type", "image"},
                        {"createdAt", "2025-03-01T10:00:00.000Z"},
                        {"status", "success"},
                        {"file", photo}});
    }
    Json m = {{"id", id},         {"role", role},        {"assistantId", "default"},
              {"topicId", topic}, {"status", "success"}, {"createdAt", "2025-03-01T10:00:00.000Z"},
              {"blocks", ids}};
    if (!ask.empty()) {
      m["askId"] = ask;
      m["modelId"] = "gpt-4o";
      m["model"] = {{"id", "gpt-4o"}, {"provider", "openai"}};
      if (selected) m["foldSelected"] = true;
    }
    return m;
  };
  Json trip = Json::array(), branch = Json::array();
  for (const char* topic : {"branch", "trip"}) {
    Json& thread = std::string(topic) == "trip" ? trip : branch;
    thread.push_back(message(topic, "q1", "user", "Plan a trip", "", false, true));
    thread.push_back(message(topic, "a1", "assistant", "Day 1", "q1"));
    thread.push_back(message(topic, "a1b", "assistant", "Day 1, again", "q1", true));
  }
  trip.push_back(message("trip", "q2", "user", "Add day 2"));
  trip.push_back(message("trip", "a2", "assistant", "Day 2", "q2"));
  branch.push_back(message("branch", "q3", "user", "Add a museum"));
  branch.push_back(message("branch", "a3", "assistant", "The Louvre", "q3"));
  testing::write_file(
      folder / "data.json",
      base::json::compact(
          Json{{"time", 1740823200000},
               {"version", 5},
               {"localStorage", Json::object()},
               {"indexedDB",
                {{"topics",
                  {{{"id", "branch"}, {"messages", branch}}, {{"id", "trip"}, {"messages", trip}}}},
                 {"message_blocks", blocks},
                 {"files", {photo}}}}}));
  testing::write_file(folder / "Data" / "Files" / "F.png", "catpng!");
  const Json summary = ok("import_cherry_studio_backup",
                          {{"path", zipped(folder.string(), "cherry-whole.zip").string()},
                           {"options", Json::object()}});
  EXPECT_EQ(summary["importedFileCount"], 1);
  EXPECT_EQ(summary["importedMessageCount"], 10);
  EXPECT_EQ(summary["warnings"], Json::array());

  const Lines trip_thread = {"user:Plan a trip", "assistant:Day 1, again", "user:Add day 2",
                             "assistant:Day 2"};
  EXPECT_EQ(listed("trip"), trip_thread);
  EXPECT_EQ(listed("branch"), (Lines{"user:Plan a trip", "assistant:Day 1, again",
                                     "user:Add a museum", "assistant:The Louvre"}));
  const Json messages = ok("list_messages", {{"conversationId", "trip"}});
  ASSERT_EQ(messages[0]["attachments"].size(), 1u) << messages[0].dump();
  EXPECT_EQ(messages[0]["attachments"][0]["file_name"], "cat photo.png");
  EXPECT_EQ(messages[0]["attachments"][0]["file_type"], "image/png");
  // The image goes with its question.
  EXPECT_EQ(next_turn("trip", "Add day 3"),
            (Lines{"user:Plan a trip +image", "assistant:Day 1, again", "user:Add day 2",
                   "assistant:Day 2", "user:Add day 3"}));
  EXPECT_EQ(regenerated_request("branch", "q3"),
            (Lines{"user:Plan a trip +image", "assistant:Day 1, again", "user:Add a museum"}));
}

TEST_F(ImportedThreadOrderE2eTest, ACherryStudioTopicReadsInItsOwnOrder) {
  const auto folder = home_.path() / "cherry";
  const struct {
    const char* id;
    const char* role;
    Json created_at;
  } thread[] = {{"cq1", "user", "2024-05-01T10:00:05.120Z"},
                {"ca1", "assistant", "2024-05-01T10:00:03.900Z"},
                {"cq2", "user", nullptr},
                {"ca2", "assistant", "2024-05-01T09:59:00.000Z"},
                {"cq3", "user", "2024-05-01T10:02:00.000Z"},
                {"ca3", "assistant", "2024-05-01T10:02:00.000Z"}};
  Json messages = Json::array(), blocks = Json::array();
  for (const auto& m : thread) {
    Json message = {
        {"id", m.id},           {"role", m.role},      {"assistantId", "default"},
        {"topicId", "topic-1"}, {"status", "success"}, {"blocks", {std::string(m.id) + "-block"}}};
    if (!m.created_at.is_null()) message["createdAt"] = m.created_at;
    messages.push_back(std::move(message));
    blocks.push_back(
        {{"id", std::string(m.id) + "-block"},
         {"messageId", m.id},
         {"type", "main_text"},
         {"createdAt", m.created_at.is_null() ? Json("2024-05-01T10:00:06.000Z") : m.created_at},
         {"status", "success"},
         {"content", m.id}});
  }
  testing::write_file(
      folder / "data.json",
      base::json::compact(Json{{"time", 1714557800000},
                               {"version", 5},
                               {"localStorage", Json::object()},
                               {"indexedDB",
                                {{"topics", {{{"id", "topic-1"}, {"messages", messages}}}},
                                 {"message_blocks", blocks},
                                 {"files", Json::array()}}}}));
  ok("import_cherry_studio_backup",
     {{"path", zipped(folder.string(), "cherry.zip").string()}, {"options", Json::object()}});
  const Lines expected = {"user:cq1",      "assistant:ca1", "user:cq2",
                          "assistant:ca2", "user:cq3",      "assistant:ca3"};
  EXPECT_EQ(listed("topic-1"), expected);
  EXPECT_EQ(regenerated_request("topic-1", "cq3"), Lines(expected.begin(), expected.begin() + 5));
  EXPECT_EQ(stamp("cq1"), "1714557605");  // 2024-05-01T10:00:05Z
  EXPECT_EQ(stamp("ca2"), "1714557605");
  EXPECT_EQ(stamp("cq3"), "1714557720");
}

TEST_F(ImportedThreadOrderE2eTest, AKelivoConversationReadsInItsOwnOrder) {
  const auto folder = home_.path() / "kelivo";
  // A reply stamped before its question; a failed request and its retry
  // (one turn of two versions, the second answered later); times that
  // fall; a reply without a time.
  const struct {
    const char* id;
    const char* role;
    const char* content;
    Json timestamp;
  } thread[] = {
      {"kq1", "user", "first", "2024-06-01T12:00:09.500"},
      {"ka1", "assistant", "one", "2024-06-01T12:00:08.000"},
      {"kq2", "user", "again", "2024-06-01T12:05:00.000"},
      {"ka2e", "assistant", "HttpException: Connection closed", "2024-06-01T12:05:02.000"},
      {"kq2r", "user", "again", "2024-06-01T12:05:40.000"},
      {"ka2", "assistant", "two", "2024-06-01T12:07:05.000"},
      {"kq3", "user", "third", "2024-06-01T12:06:00.000"},
      {"ka3", "assistant", "three", "2024-06-01T12:06:00.000"},
      {"kq4", "user", "fourth", "2024-06-01T11:00:00.000"},
      {"ka4", "assistant", "four", nullptr}};
  Json messages = Json::array(), ids = Json::array();
  for (const auto& m : thread) {
    Json message = {{"id", m.id},
                    {"role", m.role},
                    {"content", m.content},
                    {"conversationId", "k1"},
                    {"modelId", "gpt-4o-mini"},
                    {"providerId", "kp"},
                    {"isStreaming", false},
                    {"version", 0}};
    if (!m.timestamp.is_null()) message["timestamp"] = m.timestamp;
    messages.push_back(std::move(message));
    ids.push_back(m.id);
  }
  testing::write_file(folder / "chats.json",
                      base::json::compact(Json{{"version", 1},
                                               {"conversations",
                                                {{{"id", "k1"},
                                                  {"title", "Kelivo"},
                                                  {"createdAt", "2024-06-01T12:00:09.000"},
                                                  {"updatedAt", "2024-06-01T12:10:00.000"},
                                                  {"messageIds", ids},
                                                  {"isPinned", false}}}},
                                               {"messages", messages}}));
  testing::write_file(folder / "settings.json", "{}");
  ok("import_kelivo_backup",
     {{"path", zipped(folder.string(), "kelivo.zip").string()}, {"options", Json::object()}});
  const Lines expected = {"user:first", "assistant:one",   "user:again",  "assistant:two",
                          "user:third", "assistant:three", "user:fourth", "assistant:four"};
  EXPECT_EQ(listed("k1"), expected);
  EXPECT_EQ(regenerated_request("k1", "kq4"), Lines(expected.begin(), expected.begin() + 7));
  // (The test's time zone is UTC.) The retried turn's second version takes
  // the first one's stamp, as a reply regenerated here does, so the turn
  // after it keeps its own time.
  EXPECT_EQ(stamp("kq1"), "1717243209");
  EXPECT_EQ(stamp("ka1"), "1717243209");
  EXPECT_EQ(stamp("kq2"), "1717243500");
  EXPECT_EQ(stamp("ka2e"), "1717243502");
  EXPECT_EQ(stamp("ka2"), "1717243502");
  EXPECT_EQ(stamp("kq3"), "1717243560");
  EXPECT_EQ(stamp("kq4"), "1717243560");
  EXPECT_EQ(stamp("ka4"), "1717243560");
}

}  // namespace
}  // namespace tarsk
