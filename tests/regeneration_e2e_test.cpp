// Answering again and answering with several models, in the real program:
// regenerate_message, regenerate_with_model and the multi-model commands
// through the bridge, replies streamed by a loopback OpenAI-style service
// (chosen by the last user text of the request), events read from /events
// and rows from the program's database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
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

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::chat_delta;
using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::HasSubstr;

// Each match overwrites the one before, so the text returned is that of the last user message in
// the array. Content that is not a plain string is passed over, and a request with no such message
// gives an empty string. The body must have a messages member, since a const lookup cannot add
// one.
std::string last_user_text(const Json& body) {
  std::string last;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "user" && m["content"].is_string()) last = m["content"];
  }
  return last;
}

// Chat: "slow…" (the user's text or the model's name) streams one piece and
// waits for the client to go; the model "broken" is answered 500; anything
// else is answered "Hello". A summary
// request is never answered.
// Embeddings: a text becomes [1, 0, 0, 0]; one holding "hold" waits for the
// client to go.
void serve_regeneration(FakeConnection& conn) {
  // One connection can carry several requests: a branch that answers goes round the loop again,
  // while a branch that stalls returns and gives the connection up.
  while (auto request = conn.read_request()) {
    const Json body = base::json::parse(request->body).value_or(Json::object());
    // Embedding requests are sorted out first because their body carries input, not the messages
    // that the chat branches read.
    if (request->target.ends_with("/embeddings")) {
      Json data = Json::array();
      std::size_t index = 0;
      for (const auto& input : body["input"]) {
        // One text with "hold" in it stalls the whole batch: the handler returns with no response
        // written, even for texts already turned into vectors. The caller sees a call that hangs
        // for up to 30 seconds or until it gives up itself.
        if (input.get<std::string>().find("hold") != std::string::npos) {
          conn.wait_for_disconnect(30s);
          return;
        }
        data.push_back({{"object", "embedding"}, {"index", index++}, {"embedding", {1, 0, 0, 0}}});
      }
      conn.respond(200, base::json::compact(Json{{"object", "list"}, {"data", data}}),
                   {{"Content-Type", "application/json"}});
      continue;
    }
    // The raw body is searched, so the phrase counts in a message of any role. The check comes
    // before the model checks, so a summary request stalls whichever model it names.
    if (request->body.find("对话摘要助手") != std::string::npos) {
      conn.wait_for_disconnect(30s);
      return;
    }
    if (body.value("model", std::string()) == "broken") {
      conn.respond(500, R"({"error":{"message":"upstream broke"}})",
                   {{"Content-Type", "application/json"}});
      continue;
    }
    conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    // Either trigger is a prefix test, so the text "slow one" and the models "slow" and "slow2"
    // all land here. The head and one piece have gone out by then, which leaves a reply that is
    // truly streaming, with "Hel" as its content, until the client cancels.
    if (last_user_text(body).starts_with("slow") ||
        body.value("model", std::string()).starts_with("slow")) {
      conn.write_sse(chat_delta({{"content", "Hel"}}));
      conn.wait_for_disconnect(30s);
      return;
    }
    conn.write_sse(chat_delta({{"content", "Hello"}}));
    conn.write_sse(chat_delta(Json::object(), "stop"));
    conn.write_sse("[DONE]");
    conn.end_chunks();
  }
}

// Gives each test a running program with one provider, one conversation on model m and one open
// event stream. All helpers read that same stream, and a frame read is gone: a helper that skips
// frames on its way to the one it wants takes them from every later call, so the order of calls in
// a test matters.
class RegenerationE2eTest : public testing::ProgramTest {
 protected:
  RegenerationE2eTest() : upstream_(serve_regeneration) {}

  void SetUp() override {
    // A fatal assertion inside start() only leaves start() itself; without this wrapper the setup
    // would go on and call a program that is not running.
    ASSERT_NO_FATAL_FAILURE(start());
    provider_id_ = ok("create_provider", {{"input",
                                           {{"name", "Fake"},
                                            {"provider_type", "custom"},
                                            {"api_host", upstream_.url("/v1")},
                                            {"enabled", true}}}})["id"];
    ok("add_provider_key", {{"providerId", provider_id_}, {"rawKey", "sk-regen"}});
    save_models({{{"model_id", "m"}}, {{"model_id", "m2"}}});
    id_ = ok("create_conversation",
             {{"title", "t"}, {"modelId", "m"}, {"providerId", provider_id_}})["id"];
    // Opened before any test sends a message, so the events of a test's first reply are there to
    // be read.
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events.has_value());
    events_ = std::move(*events);
  }

  // An entry needs only its model_id; the common members are filled in here, and extras such as
  // context_window pass through as given. The list is taken by value because its entries are
  // changed.
  void save_models(Json models) {
    for (auto& m : models) {
      m["provider_id"] = provider_id_;
      m["name"] = m["model_id"];
      m["model_type"] = "Chat";
      m["capabilities"] = {"TextChat"};
      m["enabled"] = true;
    }
    ok("save_models", {{"providerId", provider_id_}, {"models", models}});
  }
  // For queries that should give exactly one value. Any other number of rows comes back as text
  // such as "<0 rows>", so the comparison in the caller fails and shows the count.
  std::string one(const std::string& sql) {
    const auto values = column(sql);
    return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " rows>";
  }
  // Sends a message and waits for its reply's end; the user message's id.
  std::string send(const std::string& stream, const std::string& text) {
    const Json user = ok("send_message", {{"conversationId", id_},
                                          {"streamId", stream},
                                          {"content", text},
                                          {"attachments", Json::array()}});
    // Reads the stream up to this reply's terminal event, so the next helper starts after it. The
    // run's closing update may still be ahead in the stream.
    terminal(stream);
    // The run is let go just after the terminal; a reply asked for before
    // that is refused as a second one.
    for (int i = 0; i < 400; ++i) {
      // 400 tries 25 ms apart make about 10 seconds. If the run is still there after that, the
      // loop ends without a failure and the test's next call has to show it.
      if (ok("get_conversation_run_snapshot", {{"conversationId", id_}}).is_null()) break;
      std::this_thread::sleep_for(25ms);
    }
    return user["id"];
  }
  // The chat events of one stream up to its terminal, by name.
  std::vector<std::string> reply_events(const std::string& stream,
                                        std::vector<std::string>* payloads = nullptr) {
    std::vector<std::string> out;
    // Two limits keep a missing terminal from hanging the test: 200 frames read in all, and 15
    // seconds of waiting for each. When either is reached, the events collected so far are
    // returned.
    for (int i = 0; i < 200; ++i) {
      auto frame = events_->next_event(15s);
      if (!frame || !*frame) break;
      const auto& f = **frame;
      if (f.event.rfind("chat-stream-", 0) != 0) continue;
      // The match is on the raw text, so it relies on the program writing its JSON without a space
      // after the colon. The quote after the stream's name keeps "s1" from matching "s10".
      if (f.data.find("\"stream_id\":\"" + stream + "\"") == std::string::npos) continue;
      out.push_back(f.event);
      if (payloads) payloads->push_back(f.data);
      if (f.event == "chat-stream-terminal") break;
    }
    return out;
  }
  // Returns the last payload collected, which is the terminal's only if the terminal came. If the
  // wait ran out it is an earlier event's data or an empty string, so callers that care must check
  // the outcome in it.
  std::string terminal(const std::string& stream) {
    std::vector<std::string> payloads;
    reply_events(stream, &payloads);
    return payloads.empty() ? "" : payloads.back();
  }
  // The target is m2 while the conversation runs on m, so the model column of a row tells which of
  // the two answered. Tests add or replace members to reach the other cases.
  Json regenerate_args(const std::string& stream, const std::string& user) {
    return {{"conversationId", id_},
            {"streamId", stream},
            {"userMessageId", user},
            {"targetProviderId", provider_id_},
            {"targetModelId", "m2"}};
  }
  // Gives a question's replies in slot order as "slot:active:model:status": "0:0:m:complete
  // 1:1:m:complete" is an inactive first reply and an active second one. A row whose model_id is
  // NULL drops out, because joining with NULL gives NULL and group_concat skips it.
  std::string versions(const std::string& user) {
    return one(
        "SELECT group_concat(version_index || ':' || is_active || ':' || model_id || ':' || "
        "status, ' ') FROM (SELECT * FROM messages WHERE parent_message_id = '" +
        user + "' AND version_index >= 0 ORDER BY version_index)");
  }
  // The last chat request's messages as "role:text".
  std::vector<std::string> last_request() {
    std::vector<std::string> out;
    for (const auto& r : upstream_.requests()) {
      if (!r.target.ends_with("/chat/completions")) continue;
      // Clearing at each chat request leaves only the messages of the last one. Embedding requests
      // are skipped above, so they do not wipe the list.
      out.clear();
      const Json body = base::json::parse(r.body).value();
      for (const auto& m : body["messages"]) {
        out.push_back(m["role"].get<std::string>() + ":" +
                      (m["content"].is_string() ? m["content"].get<std::string>() : "?"));
      }
    }
    return out;
  }

  // Multi-model runs one model after another, `interval` seconds apart.
  void sequential(int interval) {
    // The values are stored as JSON text: the mode keeps its double quotes inside the SQL quotes,
    // the interval is a bare number. Tests call this before start_run.
    exec(
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('multi_model_execution_mode', "
        "'\"sequential\"'), ('multi_model_sequential_interval_seconds', '" +
        std::to_string(interval) + "')");
  }
  // All targets share the fixture's provider, and thinkingLevel is left out, which makes modelId
  // the last member of each target in the snapshots that the tests search.
  Json start_run(const std::vector<std::string>& models) {
    Json targets = Json::array();
    for (const auto& m : models) targets.push_back({{"providerId", provider_id_}, {"modelId", m}});
    return ok("start_multi_model_run",
              {{"conversationId", id_}, {"content", "in turn"}, {"targets", targets}});
  }
  // The next run snapshot announced whose text holds `part`; null after
  // the run's end or when none comes.
  Json announced(const std::string& part) {
    // Updates that do not hold the text are consumed and lost, so a test must ask for states in
    // the order in which the run reaches them.
    for (int i = 0; i < 200; ++i) {
      auto frame = testing::next_named(*events_, "multi-model-run-updated");
      if (!frame) return Json();
      if (frame->data.find(part) != std::string::npos)
        return base::json::parse(frame->data).value();
    }
    return Json();
  }
  std::size_t chat_requests(const std::string& model) {
    std::size_t n = 0;
    // Adds one for each chat request that names the model. A body that does not parse is read as
    // an empty object and so counts for no named model.
    for (const auto& r : upstream_.requests()) {
      n += r.target.ends_with("/chat/completions") &&
           base::json::parse(r.body).value_or(Json::object()).value("model", "") == model;
    }
    return n;
  }

  FakeHttpServer upstream_;
  std::string provider_id_;
  std::string id_;
  // Read forward only and shared by all helpers; nothing rewinds it.
  std::unique_ptr<platform::SseClient> events_;
};

// Two exchanges are stored first, so that answering the first question again has a later exchange
// to leave out. The test then follows the slot numbers through a regeneration, a deletion and a
// second regeneration, and ends with the calls that must be refused.
TEST_F(RegenerationE2eTest, RegeneratedVersionsTakeTheNextSlotAndTheHistoryStopsAtTheirQuestion) {
  const std::string first = send("s1", "first");
  const std::string second = send("s2", "second");
  const std::string v0_time =
      one("SELECT created_at FROM messages WHERE parent_message_id = '" + first + "'");

  // The call itself answers null; the reply is followed on the event stream.
  EXPECT_EQ(ok("regenerate_message",
               {{"conversationId", id_}, {"streamId", "r1"}, {"userMessageId", first}}),
            Json());
  EXPECT_THAT(terminal("r1"), HasSubstr(R"("outcome":"complete")"));
  EXPECT_EQ(versions(first), "0:0:m:complete 1:1:m:complete");
  // The new version sorts where the first one does; the request ended at
  // the regenerated question.
  EXPECT_EQ(one("SELECT count(DISTINCT created_at) FROM messages WHERE parent_message_id = '" +
                first + "'"),
            "1");
  EXPECT_EQ(one("SELECT created_at FROM messages WHERE parent_message_id = '" + first +
                "' AND version_index = 1"),
            v0_time);
  // Neither the earlier answer to this question nor the second exchange is sent along.
  EXPECT_EQ(last_request(), std::vector<std::string>{"user:first"});

  // Two questions, their two answers and the new version make 5: a version counts as a message of
  // its own.
  EXPECT_EQ(one("SELECT message_count FROM conversations WHERE id = '" + id_ + "'"), "5");

  // A removed version leaves its slot free; the next regeneration goes
  // above the highest slot still taken.
  const std::string old = one("SELECT id FROM messages WHERE parent_message_id = '" + first +
                              "' AND version_index = 0");
  ok("delete_message", {{"id", old}});
  ok("regenerate_message", {{"conversationId", id_}, {"streamId", "r2"}, {"userMessageId", first}});
  EXPECT_THAT(terminal("r2"), HasSubstr(R"("outcome":"complete")"));
  // Only slot 1 was left after the deletion. Numbering by the count of remaining rows would give 1
  // again and collide; one above the highest slot gives 2.
  EXPECT_EQ(versions(first), "1:0:m:complete 2:1:m:complete");

  // Without an id: the last user message, with the active version's model.
  exec("UPDATE messages SET model_id = 'm2' WHERE parent_message_id = '" + second + "'");
  ok("regenerate_message", {{"conversationId", id_}, {"streamId", "r3"}});
  EXPECT_THAT(terminal("r3"), HasSubstr(R"("outcome":"complete")"));
  // Version 0 reads m2 because of the update above. That version 1 reads m2 as well shows the
  // model came from the active reply's row, as the conversation itself is still on m.
  EXPECT_EQ(versions(second), "0:0:m2:complete 1:1:m2:complete");
  EXPECT_EQ(one("SELECT model_id FROM conversations WHERE id = '" + id_ + "'"), "m");

  const std::string answer = one("SELECT id FROM messages WHERE parent_message_id = '" + second +
                                 "' AND version_index = 1");
  // The id exists but belongs to a reply: the lookup asks for a user message, not just for any row
  // with that id.
  EXPECT_EQ(error("regenerate_message",
                  {{"conversationId", id_}, {"streamId", "r4"}, {"userMessageId", answer}}),
            "User message " + answer + " not found");
  const std::string empty =
      ok("create_conversation",
         {{"title", "e"}, {"modelId", "m"}, {"providerId", provider_id_}})["id"];
  EXPECT_EQ(error("regenerate_message", {{"conversationId", empty}, {"streamId", "r5"}}),
            "No user message found to regenerate from");
  // Both refusals released the conversation.
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());
}

// Covers the two ways another model can answer. A replacement becomes the active version and needs
// the conversation to be idle; a companion stays inactive and may run beside a reply that is
// streaming.
TEST_F(RegenerationE2eTest, AnotherModelAnswersAsAReplacementOrBesideARunningReply) {
  const std::string first = send("s1", "first");
  const std::string rows_before = one("SELECT count(*) FROM messages");
  // Each row is a set of arguments laid over valid ones, with the error expected. Slot 0 is
  // refused just like -1: a companion may only aim at slot 1 or above.
  const struct {
    Json extra;
    std::string error;
  } refusals[] = {
      {{{"targetVersionIndex", 2}},
       "target_version_index is only allowed for companion regenerations"},
      {{{"isCompanion", true}, {"targetVersionIndex", 0}},
       "target_version_index must be greater than 0"},
      {{{"isCompanion", true}, {"targetVersionIndex", -1}},
       "target_version_index must be greater than 0"},
      {{{"userMessageId", "ghost"}}, "User message ghost not found"},
  };
  for (const auto& r : refusals) {
    Json args = regenerate_args("x", first);
    for (const auto& [k, v] : r.extra.items()) args[k] = v;
    EXPECT_EQ(error("regenerate_with_model", args), r.error) << base::json::compact(r.extra);
  }
  // A refusal must come before anything is stored, so the number of rows is the same as before the
  // four calls.
  EXPECT_EQ(one("SELECT count(*) FROM messages"), rows_before);

  // A replacement: active, in the next slot, dated like the first version;
  // the conversation keeps its own provider and model.
  EXPECT_EQ(ok("regenerate_with_model", regenerate_args("w1", first)), Json());
  EXPECT_THAT(terminal("w1"), HasSubstr(R"("outcome":"complete")"));
  EXPECT_EQ(versions(first), "0:0:m:complete 1:1:m2:complete");
  EXPECT_EQ(
      one("SELECT model_id || '|' || provider_id FROM conversations WHERE id = '" + id_ + "'"),
      "m|" + provider_id_);

  // While a reply streams, a companion answers beside it and a replacement
  // is refused at once.
  ok("send_message", {{"conversationId", id_},
                      {"streamId", "slow"},
                      {"content", "slow one"},
                      {"attachments", Json::array()}});
  // Waiting for a chunk makes sure the slow reply is streaming before the next calls are made
  // beside it; otherwise they could arrive before there is anything to collide with.
  ASSERT_TRUE(testing::next_named(*events_, "chat-stream-chunk"));
  EXPECT_EQ(error("regenerate_with_model", regenerate_args("w2", first)),
            "当前会话已有回复正在生成，请等待完成或停止后再发送");
  Json companion = regenerate_args("w3", first);
  companion["isCompanion"] = true;
  EXPECT_EQ(ok("regenerate_with_model", companion), Json());
  // This can finish while the other reply hangs because its request ends at the question "first".
  // Had "slow one" been its last user text, the service would have stalled it too.
  EXPECT_THAT(terminal("w3"), HasSubstr(R"("outcome":"complete")"));
  // The companion took slot 2 but is not active; the replacement in slot 1 still is.
  EXPECT_EQ(versions(first), "0:0:m:complete 1:1:m2:complete 2:0:m2:complete");
  // A slot already taken fails at the placeholder, quietly.
  companion["streamId"] = "w4";
  // Slot 1 is held by the replacement made above.
  companion["targetVersionIndex"] = 1;
  EXPECT_THAT(error("regenerate_with_model", companion),
              HasSubstr("Failed to persist cancelled assistant message"));
  ok("cancel_stream", {{"conversationId", id_}, {"streamId", "slow"}});
  EXPECT_THAT(terminal("slow"), HasSubstr(R"("outcome":"cancelled")"));
  // The run's admission is released just after its terminal event.
  Json active = ok("list_active_conversation_runs");
  // Up to 200 polls 50 ms apart, about 10 seconds, before the list is compared.
  for (int i = 0; i < 200 && !active.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    active = ok("list_active_conversation_runs");
  }
  EXPECT_EQ(active, Json::array());
}

// A reply with another model is the conversation's run: announced when it
// begins, readable while it streams, and closed however it ends.
TEST_F(RegenerationE2eTest, AnotherModelsReplyIsTheConversationsRunUntilItEnds) {
  const std::string first = send("s1", "first");
  save_models({{{"model_id", "m"}},
               {{"model_id", "m2"}},
               {{"model_id", "slow"}},
               {{"model_id", "broken"}}});
  // Nothing listens on this port, so the request fails at the connection, unlike the "broken"
  // model, which gets an HTTP answer with status 500.
  const std::string dead = add_chat_provider(
      "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1", "m2", "sk-dead");
  // The events of the conversation from now: its run updates, each as
  // "{phase}:{runId}" or "none", up to the one that ends the run (or up to
  // the reply's first chunk when `until_chunk`), and the reply's terminal.
  struct Heard {
    std::vector<std::string> runs;
    std::string terminal;
  };
  // Reads on past the reply's terminal, because the update that closes the run comes after it. It
  // stops at the first null snapshot, so the closing update of an earlier run must be read off
  // first, or the next call would end on that one and hear nothing of its own run.
  const auto listen = [&](const std::string& stream, bool until_chunk = false) {
    Heard heard;
    for (int i = 0; i < 100; ++i) {
      auto frame = events_->next_event(15s);
      if (!frame || !*frame) break;
      const auto& f = **frame;
      // Drops frames that do not mention this conversation anywhere in their data.
      if (f.data.find(id_) == std::string::npos) continue;
      const bool ours = f.data.find("\"stream_id\":\"" + stream + "\"") != std::string::npos;
      if (ours && f.event == "chat-stream-terminal") heard.terminal = f.data;
      if (ours && f.event == "chat-stream-chunk" && until_chunk) break;
      if (f.event != "conversation-run-updated") continue;
      const Json update = base::json::parse(f.data).value();
      const Json& run = update["snapshot"];
      heard.runs.push_back(run.is_null() ? "none"
                                         : run["phase"].get<std::string>() + ":" +
                                               run["runId"].get<std::string>());
      if (run.is_null()) break;
    }
    return heard;
  };
  // (The first reply's run ends after its terminal event.)
  ASSERT_EQ(listen("s1").runs, std::vector<std::string>{"none"});
  // Checks the end of a run in both places that report it: the conversation's own snapshot and the
  // list over all conversations.
  const auto expect_closed = [&] {
    EXPECT_EQ(ok("get_conversation_run_snapshot", {{"conversationId", id_}}), Json());
    EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());
  };
  const struct {
    std::string stream;
    std::string provider;
    std::string model;
    std::string outcome;  // of the terminal event; empty: none, the call fails
  } cases[] = {
      {"e500", provider_id_, "broken", "error"},
      {"dead", dead, "m2", "error"},
      {"ghost", "no-such-provider", "m2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    Json args = regenerate_args(c.stream, first);
    args["targetProviderId"] = c.provider;
    args["targetModelId"] = c.model;
    // An unknown provider makes the call itself fail, so there is no terminal event to wait for.
    // Calling listen here would only run into its timeout.
    if (c.outcome.empty()) {
      // Refused before the run begins: nothing to announce.
      EXPECT_EQ(error("regenerate_with_model", args), "Not found: Provider no-such-provider");
      expect_closed();
      continue;
    }
    // A failure at the model service is not a failure of the call: it answers null, and the error
    // arrives as the outcome of the terminal event.
    EXPECT_EQ(ok("regenerate_with_model", args), Json());
    const Heard heard = listen(c.stream);
    EXPECT_EQ(heard.runs, (std::vector<std::string>{"preparing:" + c.stream, "none"}));
    EXPECT_THAT(heard.terminal, HasSubstr(R"("outcome":")" + c.outcome + "\""));
    expect_closed();
  }

  // A slow reply: the run is there while it streams, and a stop closes it.
  Json args = regenerate_args("slow1", first);
  // The question's text is still "first", so here it is the model's name that makes the service
  // stall.
  args["targetModelId"] = "slow";
  EXPECT_EQ(ok("regenerate_with_model", args), Json());
  // Stopping at the first chunk leaves the run open and the rest of its events unread for the
  // second listen below.
  EXPECT_EQ(listen("slow1", true).runs, std::vector<std::string>{"preparing:slow1"});
  const Json running = ok("get_conversation_run_snapshot", {{"conversationId", id_}});
  EXPECT_EQ(running["runId"], "slow1");
  EXPECT_EQ(running["streamId"], "slow1");
  EXPECT_EQ(running["mode"], "chat");
  EXPECT_EQ(running["phase"], "streaming");
  EXPECT_EQ(running["content"], "Hel");
  // The row of the reply is already in the database while it streams, and the snapshot points at
  // it.
  EXPECT_EQ(running["messageId"], one("SELECT id FROM messages WHERE model_id = 'slow'"));
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array({running}));
  EXPECT_EQ(error("send_message", {{"conversationId", id_},
                                   {"streamId", "s2"},
                                   {"content", "more"},
                                   {"attachments", Json::array()}}),
            "当前会话已有回复正在生成，请等待完成或停止后再发送");
  ok("cancel_stream", {{"conversationId", id_}, {"streamId", "slow1"}});
  const Heard stopped = listen("slow1");
  // Only the closing update is left to hear, as "preparing:slow1" was read by the first listen.
  EXPECT_EQ(stopped.runs, std::vector<std::string>{"none"});
  EXPECT_THAT(stopped.terminal, HasSubstr(R"("outcome":"cancelled")"));
  expect_closed();
  // Refusals the arguments alone decide begin no run.
  args["streamId"] = "bad-slot";
  // A slot without isCompanion is refused whatever its number.
  args["targetVersionIndex"] = 3;
  EXPECT_EQ(error("regenerate_with_model", args),
            "target_version_index is only allowed for companion regenerations");
  ok("send_message", {{"conversationId", id_},
                      {"streamId", "s3"},
                      {"content", "after"},
                      {"attachments", Json::array()}});
  // This also proves that the refused call announced nothing: an update from it would stand in the
  // list ahead of "preparing:s3".
  EXPECT_EQ(listen("s3").runs, (std::vector<std::string>{"preparing:s3", "none"}));
}

// Ends a reply before its model has been asked, in two ways: a stop while the embedding service
// hangs, and a context too large for the model. Each way is tried with both commands, which store
// and report it differently.
TEST_F(RegenerationE2eTest, StoppedOrOverBudgetPreparationsEndTheirReply) {
  // Path A: stopped while retrieval waits on the embedding service.
  const std::string kb =
      ok("create_knowledge_base",
         {{"input", {{"name", "kb"}, {"embeddingProvider", provider_id_ + "::embed"}}}})["id"];
  {
    const auto file = home_.path() / "doc.txt";
    // The document's text must not contain "hold", or indexing it would stall and the event
    // awaited below would never come.
    std::ofstream(file) << "x";
    ok("add_knowledge_document", {{"baseId", kb},
                                  {"title", "doc"},
                                  {"sourcePath", file.string()},
                                  {"mimeType", "text/plain"}});
    ASSERT_TRUE(testing::next_named(*events_, "knowledge-document-indexed"));
  }
  // Sent without a knowledge base, so this first reply completes normally. The text matters only
  // later, when retrieval has it embedded and the service stalls on "hold".
  const std::string user = send("s1", "hold on");
  Json args = regenerate_args("a1", user);
  args["enabledKnowledgeBaseIds"] = {kb};
  // The call does not answer until its preparation ends, so it runs on another thread and leaves
  // this one free to stop it. The arguments are captured by reference and must stay unchanged
  // until the answer has been collected.
  auto answer = std::async(std::launch::async, [&] { return call("regenerate_with_model", args); });
  bool asked = false;
  // The stop must fall while the embedding request is pending, so the test polls for that request
  // for about 10 seconds before it cancels.
  for (int i = 0; i < 200 && !asked; ++i) {
    for (const auto& r : upstream_.requests()) {
      asked =
          asked || (r.target.ends_with("/embeddings") && r.body.find("hold") != std::string::npos);
    }
    if (!asked) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(asked);
  ok("cancel_stream", {{"conversationId", id_}, {"streamId", "a1"}});
  const auto answered = answer.get();
  // A stopped call answers null just like one that went well; the difference shows only in the
  // events and in the stored row.
  EXPECT_EQ(answered.body, "null");

  EXPECT_EQ(reply_events("a1"), std::vector<std::string>{"chat-stream-terminal"});
  EXPECT_EQ(one("SELECT status || '|' || content || '|' || version_index FROM messages WHERE "
                "parent_message_id = '" +
                user + "' AND model_id = 'm2'"),
            "error|Cancelled|1");

  // regenerate_message stopped the same way stores its row and counts it.
  const std::string count_before =
      one("SELECT message_count FROM conversations WHERE id = '" + id_ + "'");
  // The first stalled request stays in the service's list, so looking for "hold" again would
  // succeed at once. A growing number of requests shows that a new one has arrived.
  const std::size_t asked_before = upstream_.requests().size();
  Json again = {{"conversationId", id_}, {"streamId", "a2"}, {"userMessageId", user}};
  again["enabledKnowledgeBaseIds"] = {kb};
  auto regenerated =
      std::async(std::launch::async, [&] { return call("regenerate_message", again); });
  for (int i = 0; i < 200 && upstream_.requests().size() == asked_before; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ok("cancel_stream", {{"conversationId", id_}, {"streamId", "a2"}});
  EXPECT_EQ(regenerated.get().body, "null");
  EXPECT_EQ(reply_events("a2"), std::vector<std::string>{"chat-stream-terminal"});
  // The same stop leaves a different row here: partial and active in slot 2, where
  // regenerate_with_model left an error with the text "Cancelled" in slot 1.
  EXPECT_EQ(one("SELECT status || '|' || is_active || '|' || version_index FROM messages WHERE "
                "parent_message_id = '" +
                user + "' AND version_index = 2"),
            "partial|1|2");
  EXPECT_EQ(one("SELECT message_count FROM conversations WHERE id = '" + id_ + "'"),
            std::to_string(std::stoi(count_before) + 1));
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());

  // Path C: the target model's window cannot hold the context.
  save_models({{{"model_id", "m"}},
               {{"model_id", "m2"}, {"context_window", 600}, {"max_output_tokens", 100}}});
  exec("UPDATE conversations SET context_strategy_override = 'raw_truncate' WHERE id = '" + id_ +
       "'");
  // The stored question is enlarged directly, after its first reply, so that a 4000-character text
  // meets a window of only 600 tokens, part of which is set aside for output.
  exec("UPDATE messages SET content = '" + std::string(4000, 'w') + "' WHERE id = '" + user + "'");
  EXPECT_EQ(ok("regenerate_with_model", regenerate_args("c1", user)), Json());
  std::vector<std::string> payloads;
  // The call above still answered null: this command reports the overflow as an error event
  // followed by the terminal, in that order.
  EXPECT_EQ(reply_events("c1", &payloads),
            (std::vector<std::string>{"chat-stream-error", "chat-stream-terminal"}));
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_THAT(payloads[0], HasSubstr(R"("kind":"stream_setup_error")"));
  EXPECT_THAT(payloads[0],
              HasSubstr("Context still exceeds the target model input budget after applying "
                        "RawTruncate: required "));
  // Slot 0 is the first reply, 1 and 2 are the two stopped ones, so the failed attempt lands in 3
  // and is kept as an error.
  EXPECT_EQ(one("SELECT status FROM messages WHERE parent_message_id = '" + user +
                "' AND version_index = 3"),
            "error");
  // regenerate_message over budget answers with the text.
  exec("UPDATE messages SET model_id = 'm2' WHERE parent_message_id = '" + user + "'");
  // With no target in its arguments this command takes the model from the active reply, which is
  // why the rows were switched to m2, the model with the small window. Here the overflow is the
  // call's own error, not an event.
  EXPECT_THAT(error("regenerate_message",
                    {{"conversationId", id_}, {"streamId", "c2"}, {"userMessageId", user}}),
              HasSubstr("Context still exceeds the model input budget after applying RawTruncate"));
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());
}

// The stop arrives while the turn waits for a summary, before the reply itself is requested. What
// must remain is an empty, active, partial version in the next slot.
TEST_F(RegenerationE2eTest, StoppedWhileCompressingLeavesThePlaceholder) {
  // Path B: a small window and a long history make the turn summarise
  // first; the summary never comes and the user stops the reply.
  save_models({{{"model_id", "m"}},
               {{"model_id", "m2"}, {"context_window", 8000}, {"max_output_tokens", 1000}}});
  // The history is written straight into the database, with ids such as u9 and a9 that the test
  // can name without having sent those messages.
  for (const auto& sql : testing::long_history_sql(id_)) exec(sql);
  auto answer = std::async(std::launch::async, [&] {
    return call("regenerate_with_model", regenerate_args("b1", "u9"));
  });
  bool asked = false;
  // Polls for up to about 10 seconds until the summary request has reached the service. A stop
  // sent earlier would hit a different stage of the preparation.
  for (int i = 0; i < 200 && !asked; ++i) {
    for (const auto& r : upstream_.requests()) {
      asked = asked || r.body.find("对话摘要助手") != std::string::npos;
    }
    if (!asked) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(asked);
  ok("cancel_stream", {{"conversationId", id_}, {"streamId", "b1"}});
  EXPECT_EQ(answer.get().body, "null");
  std::vector<std::string> payloads;
  EXPECT_EQ(reply_events("b1", &payloads), std::vector<std::string>{"chat-stream-terminal"});
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_THAT(payloads[0], HasSubstr(R"("outcome":"cancelled")"));
  EXPECT_EQ(versions("u9"), "1:1:m2:partial");  // a9 has no model: left out of the list
  // The placeholder has taken over as the active version even though it never received any text.
  EXPECT_EQ(one("SELECT is_active FROM messages WHERE id = 'a9'"), "0");
  // The result starts with the bar because the placeholder's content is empty. The two tables are
  // joined without a condition, which works because each is narrowed to a single row.
  EXPECT_EQ(one("SELECT content || '|' || message_count FROM messages, conversations WHERE "
                "messages.parent_message_id = 'u9' AND messages.version_index = 1 AND "
                "conversations.id = '" +
                id_ + "'"),
            "|20");
}

// Runs three targets at once, the middle one on a provider that has no key. Its failure must cost
// only its own slot: the other two still complete and the run closes normally.
TEST_F(RegenerationE2eTest, ParallelRunAnswersWithEveryModelThatCanStart) {
  const std::string keyless = ok("create_provider", {{"input",
                                                      {{"name", "Keyless"},
                                                       {"provider_type", "custom"},
                                                       {"api_host", upstream_.url("/v1")},
                                                       {"enabled", true}}}})["id"];
  // Compared as text, which also pins the order of the members and the explicit null for a
  // conversation that has had no run.
  EXPECT_EQ(base::json::compact(ok("get_multi_model_run_snapshot", {{"conversationId", id_}})),
            R"({"conversationId":")" + id_ + R"(","revision":0,"activeRun":null})");
  const Json started =
      ok("start_multi_model_run",
         {{"conversationId", id_},
          {"content", "together"},
          {"targets",
           {{{"providerId", provider_id_}, {"modelId", "m"}},
            {{"providerId", keyless}, {"modelId", "x"}},
            {{"providerId", provider_id_}, {"modelId", "m2"}, {"thinkingLevel", nullptr}}}}});
  EXPECT_EQ(started["revision"], 2);
  EXPECT_EQ(started["activeRun"]["phase"], "starting");
  EXPECT_EQ(started["activeRun"]["nextStartAt"], Json());
  const std::string user = started["activeRun"]["parentMessageId"];
  // A thinkingLevel given as null is echoed as null, not dropped.
  EXPECT_EQ(base::json::compact(started["activeRun"]["targets"][2]),
            R"({"index":2,"target":{"providerId":")" + provider_id_ +
                R"(","modelId":"m2","thinkingLevel":null},"state":"queued"})");
  // A second message while the run is on is refused.
  EXPECT_EQ(error("send_message", {{"conversationId", id_},
                                   {"streamId", "s9"},
                                   {"content", "more"},
                                   {"attachments", Json::array()}}),
            "当前会话已有回复正在生成，请等待完成或停止后再发送");

  Json last;
  // Reads updates until one has no active run, which marks the end. A missing update fails the
  // test at once instead of using up the loop.
  for (int i = 0; i < 100; ++i) {
    auto frame = testing::next_named(*events_, "multi-model-run-updated");
    ASSERT_TRUE(frame);
    last = base::json::parse(frame->data).value();
    if (last["activeRun"].is_null()) break;
  }
  ASSERT_TRUE(last["activeRun"].is_null());
  // Slots follow the order of the targets in the request, whatever order the replies finish in.
  // The first target's reply is the active one.
  EXPECT_EQ(versions(user), "0:1:m:complete 1:0:x:error 2:0:m2:complete");
  EXPECT_THAT(one("SELECT content FROM messages WHERE parent_message_id = '" + user +
                  "' AND version_index = 1"),
              HasSubstr("Not found"));
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());
  // Once a run is over its id can no longer be stopped.
  EXPECT_EQ(error("stop_multi_model_run", {{"runId", started["activeRun"]["runId"]}}),
            "没有进行中的多模型回答");
}

// One model after another through the bridge: the model answering now can
// be skipped (not during the pause), the next one starts after the pause,
// and a stop ends the run at once.
TEST_F(RegenerationE2eTest, SequentialRunSkipsTheCurrentModelAndStops) {
  save_models({{{"model_id", "slow"}}, {{"model_id", "m2"}}, {{"model_id", "slow2"}}});
  sequential(1);
  // The first and last models stall at the service, so each stays in "streaming" until the test
  // skips or stops it; m2 between them completes by itself.
  const Json started = start_run({"slow", "m2", "slow2"});
  const std::string run = started["activeRun"]["runId"];
  const std::string user = started["activeRun"]["parentMessageId"];
  EXPECT_EQ(error("skip_multi_model_target", {{"runId", "ghost"}}), "没有可跳过的当前模型");

  // The quote and brace after the name keep "slow" from matching "slow2", and tie the state to
  // this very target.
  ASSERT_FALSE(announced(R"("modelId":"slow"},"state":"streaming")").is_null());
  EXPECT_EQ(chat_requests("m2"), 0u);  // one after another
  const Json skipped = ok("skip_multi_model_target", {{"runId", run}});
  EXPECT_EQ(skipped["activeRun"]["runId"], run);
  const Json paused = announced(R"("phase":"waiting")");
  ASSERT_FALSE(paused.is_null());
  EXPECT_EQ(paused["activeRun"]["targets"][0]["state"], "skipped");
  // A start time is set only because another model is due after the pause; the parallel run above
  // had null here.
  EXPECT_TRUE(paused["activeRun"]["nextStartAt"].is_number());
  // During the pause there is nothing to skip.
  EXPECT_EQ(error("skip_multi_model_target", {{"runId", run}}), "没有可跳过的当前模型");

  // These two waits follow the order of the run. Asking for slow2 first would read past the update
  // that shows m2 complete.
  ASSERT_FALSE(announced(R"("modelId":"m2"},"state":"complete")").is_null());
  ASSERT_FALSE(announced(R"("modelId":"slow2"},"state":"streaming")").is_null());
  const Json stopped = ok("stop_multi_model_run", {{"runId", run}});
  EXPECT_TRUE(stopped["activeRun"].is_null());
  // Skipped and stopped replies are both kept as partial. The skipped model was first in the list
  // and its reply stays the active one, although m2 is the only one that finished.
  EXPECT_EQ(versions(user), "0:1:slow:partial 1:0:m2:complete 2:0:slow2:partial");
  EXPECT_EQ(one("SELECT content FROM messages WHERE parent_message_id = '" + user +
                "' AND version_index = 1"),
            "Hello");
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());
  EXPECT_EQ(error("stop_multi_model_run", {{"runId", run}}), "没有进行中的多模型回答");
  // The conversation takes messages again.
  send("after", "after the run");
}

// A stop during the pause ends the run before the next model is asked.
TEST_F(RegenerationE2eTest, SequentialRunStoppedDuringThePauseAsksNoOneElse) {
  // A pause of 300 seconds far outlasts the test, so if m2 is never asked, that is due to the stop
  // and not to lucky timing.
  sequential(300);
  const Json started = start_run({"m", "m2"});
  const std::string run = started["activeRun"]["runId"];
  const std::string user = started["activeRun"]["parentMessageId"];
  ASSERT_FALSE(announced(R"("phase":"waiting")").is_null());
  const Json stopped = ok("stop_multi_model_run", {{"runId", run}});
  EXPECT_TRUE(stopped["activeRun"].is_null());
  EXPECT_EQ(base::json::compact(
                ok("get_multi_model_run_snapshot", {{"conversationId", id_}})["activeRun"]),
            "null");
  // No placeholder was stored for m2: a target gets no row while the run is still in the pause
  // before it.
  EXPECT_EQ(versions(user), "0:1:m:complete");
  EXPECT_EQ(chat_requests("m2"), 0u);
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());
}

}  // namespace
}  // namespace tarsk
