// Searching, editing and re-embedding a knowledge base in the real program,
// against a loopback OpenAI-style embedding service and a SiliconFlow-type
// rerank service, and the context sources of a conversation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

using nlohmann::ordered_json;
using testing::FakeConnection;
using testing::FakeHttpServer;

// Embeddings: a text becomes [number of 'x' in it, 1, 0, 0], so a query
// without an 'x' finds a chunk of n x's at distance n. While `fail` is set,
// a request with "FAIL" in one of its texts is answered 500. Rerank: the
// documents scored in reverse order (the last one best). A request with
// "STALL" in one of its texts is never answered: the service waits for the
// client to go away and counts it.
struct Services {
  // The test body flips these flags while serve answers on the server's side, so they are atomics.
  // A change applies to the next request that reads the flag, with no restart of the server.
  std::atomic<bool> fail{false};
  std::atomic<bool> fail_rerank{false};
  std::atomic<int> stalled{0};
  std::atomic<int> stall_disconnects{0};
  // Declared after the flags and counters because members are built in order and destroyed in
  // reverse: the handler touches them, so they must exist before the server starts and outlive it.
  // The lambda keeps `this`, so a Services object has to stay where it was built.
  FakeHttpServer server{[this](FakeConnection& conn) { serve(conn); }};

  // One connection may carry several requests, hence the loop. The order of the checks matters:
  // chat and rerank requests are picked out by the end of their target, and what remains is taken
  // as an embedding request. A chat request whose history holds "STALL" is therefore still
  // answered, which the retrieval limit test depends on.
  void serve(FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      const auto body = base::json::parse(request->body).value();
      if (request->target.ends_with("/chat/completions")) {
        // A chat turn: one short streamed answer.
        conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
        // The answer is one text delta, then an empty delta with the finish reason, then the end
        // marker, and at last the end of the chunked body. The connection stays usable for the
        // next request.
        conn.write_sse(R"({"choices":[{"index":0,"delta":{"content":"Done"}}]})");
        conn.write_sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
        conn.write_sse("[DONE]");
        conn.end_chunks();
        continue;
      }
      if (request->target.ends_with("/rerank")) {
        if (fail_rerank) {
          conn.respond(500, R"({"message":"overloaded"})", {{"Content-Type", "application/json"}});
          continue;
        }
        ordered_json results = ordered_json::array();
        const std::size_t n = body["documents"].size();
        // Three documents score 0.25, 0.5 and 0.75, so the farthest of the nearest-first
        // candidates comes out best and a reordering is visible. Multiples of a quarter are exact
        // in binary, so the tests can compare the scores as printed text.
        for (std::size_t i = 0; i < n; ++i)
          results.push_back({{"index", i}, {"relevance_score", 0.25 * static_cast<double>(i + 1)}});
        conn.respond(200, base::json::compact(ordered_json{{"results", results}}),
                     {{"Content-Type", "application/json"}});
        continue;
      }
      // The counter goes up before the wait, so a test can poll it to learn that the request has
      // arrived. A disconnect is counted when the client leaves within 20 seconds. The handler
      // then returns instead of reading on, as this request gets no answer.
      if (request->body.find("STALL") != std::string::npos) {
        ++stalled;
        if (conn.wait_for_disconnect(std::chrono::seconds(20))) ++stall_disconnects;
        return;
      }
      ordered_json data = ordered_json::array();
      bool failing = false;
      std::size_t index = 0;
      for (const auto& input : body["input"]) {
        const std::string text = input.get<std::string>();
        // One marked text fails the whole batch: the flag sticks once set, and the 500 is sent
        // after the loop in place of all the vectors. Texts sent in a request of their own are not
        // affected.
        failing = failing || (fail && text.find("FAIL") != std::string::npos);
        // The last three components are the same for every text, so the distance between two texts
        // is the difference of their x counts: "find" gives [0,1,0,0] and "xxxx" gives [4,1,0,0],
        // which is 4 apart.
        std::vector<float> v{static_cast<float>(std::count(text.begin(), text.end(), 'x')), 1, 0,
                             0};
        data.push_back({{"object", "embedding"}, {"index", index++}, {"embedding", v}});
      }
      if (failing) {
        conn.respond(500, R"({"error":{"message":"embedder down"}})",
                     {{"Content-Type", "application/json"}});
        continue;
      }
      conn.respond(200, base::json::compact(ordered_json{{"object", "list"}, {"data", data}}),
                   {{"Content-Type", "application/json"}});
    }
  }
};

class KnowledgeRetrievalE2eTest : public testing::ProgramTest {
 protected:
  // The program must run before the event client can use its port and token, and the client is
  // opened before any command is sent so that the tests can wait for the events of everything they
  // do. The providers come last because they are created through the running program.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start(env_));
    auto events = platform::SseClient::open(info_.port, info_.token);
    ASSERT_TRUE(events) << events.error();
    events_ = std::move(*events);
    embedder_ = provider("Embedder", "openai");
    reranker_ = provider("Reranker", "siliconflow");
  }

  std::string provider(const std::string& name, const std::string& type) {
    // Both providers point at the same fake server, which tells their requests apart by target.
    // The key is built from the type, so the embedder sends "sk-openai", the value a later test
    // looks for in the Authorization header.
    const std::string id = ok("create_provider", {{"input",
                                                   {{"name", name},
                                                    {"provider_type", type},
                                                    {"api_host", services_.server.url("/v1")},
                                                    {"enabled", true}}}})["id"];
    ok("add_provider_key", {{"providerId", id}, {"rawKey", "sk-" + type}});
    return id;
  }
  std::string base(const std::string& name, bool with_provider = true) {
    ordered_json input = {{"name", name}};
    // A model is referred to as provider id, "::" and model name. Without a provider the field is
    // left out altogether, which gives the base that the "no embedding provider" cases need.
    if (with_provider) input["embeddingProvider"] = embedder_ + "::embed-model";
    return ok("create_knowledge_base", {{"input", input}})["id"];
  }
  void update(const std::string& kb, ordered_json input) {
    ok("update_knowledge_base", {{"id", kb}, {"input", input}});
  }
  // Adds a one-chunk document and waits until its job has ended.
  std::string document(const std::string& kb, const std::string& title, const std::string& text) {
    // The file is named after the title, so two documents of one test need different titles or the
    // second would overwrite the first one's source.
    const auto file = home_.path() / (title + ".txt");
    std::ofstream(file) << text;
    const std::string id = ok("add_knowledge_document", {{"baseId", kb},
                                                         {"title", title},
                                                         {"sourcePath", file.string()},
                                                         {"mimeType", "text/plain"}})["id"];
    // Indexing goes on after the command has answered, so a search before this event could miss
    // the document. Taking the event here also clears it from the stream, which the tests that
    // count events with next_events rely on.
    EXPECT_EQ(next("knowledge-document-indexed"),
              R"({"documentId":")" + id + R"(","success":true,"error":null})");
    return id;
  }
  // A conversation with a chat model of the embedding service's provider.
  std::string chat_conversation() {
    // The chat model belongs to the embedder's provider, so its requests reach the same Services
    // object and show up in the same list of requests as the embeddings.
    ok("save_models", {{"providerId", embedder_},
                       {"models",
                        {{{"provider_id", embedder_},
                          {"model_id", "chat-model"},
                          {"name", "chat-model"},
                          {"model_type", "Chat"},
                          {"capabilities", {"TextChat"}},
                          {"enabled", true}}}}});
    return ok("create_conversation",
              {{"title", "t"}, {"modelId", "chat-model"}, {"providerId", embedder_}})["id"];
  }
  // The payload of the next event of that name.
  std::string next(const std::string& name) {
    // A missing event is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The caller then goes on with an empty string.
    auto frame = testing::next_named(*events_, name);
    EXPECT_TRUE(frame) << "no " << name;
    return frame ? frame->data : "";
  }
  // The names and payloads of the next `count` events.
  std::vector<std::string> next_events(std::size_t count) {
    // Unlike next, this takes the events as they come, whatever their names, so a test can check
    // their exact order and notice an unexpected one. Each event gets up to 10 seconds. On a
    // time-out or a broken stream the list comes back short, so callers check its size.
    std::vector<std::string> out;
    while (out.size() < count) {
      auto frame = events_->next_event(std::chrono::seconds(10));
      if (!frame || !*frame) break;
      out.push_back((*frame)->event + " " + (*frame)->data);
    }
    return out;
  }
  std::string contents(const ordered_json& records) {
    std::string out;
    for (const auto& r : records) {
      out += r["content"].get<std::string>() + "@" + base::json::compact(r["score"]);
      if (r.contains("rerankScore")) out += "~" + base::json::compact(r["rerankScore"]);
      out += " ";
    }
    return out;
  }
  // The default query holds no 'x', so a hit's score equals the number of x's its vector was made
  // from. Entries of `extra` replace the defaults of the same name, which is how a test sends
  // another query, and a topK is sent only when given.
  ordered_json search(const std::string& kb, ordered_json extra = ordered_json::object()) {
    ordered_json args = {{"baseId", kb}, {"query", "find"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return ok("search_knowledge_base", args);
  }

  // Empty here. A derived fixture fills it in its constructor, which runs before SetUp hands it to
  // start.
  testing::EnvVars env_;
  Services services_;
  std::unique_ptr<platform::SseClient> events_;
  std::string embedder_;
  std::string reranker_;
};

TEST_F(KnowledgeRetrievalE2eTest, SearchesApplyTopKThresholdAndRerank) {
  const std::string kb = base("kb");
  const std::string d1 = document(kb, "one", "x");
  document(kb, "two", "xx");
  document(kb, "four", "xxxx");

  // With no limits set all three chunks come back, nearest first. The score is a distance, so a
  // smaller one is better.
  const ordered_json all = search(kb);
  EXPECT_EQ(base::json::compact(all[0]), R"({"id":")" + d1 + R"(_0","document_id":")" + d1 +
                                             R"(","chunk_index":0,"content":"x","score":1.0,)"
                                             R"("has_embedding":true})");
  EXPECT_EQ(contents(all), "x@1.0 xx@2.0 xxxx@4.0 ");
  EXPECT_EQ(contents(search(kb, {{"topK", 2}})), "x@1.0 xx@2.0 ");
  // A topK of 0 still yields one hit: it means neither "no hits" nor "no limit".
  EXPECT_EQ(contents(search(kb, {{"topK", 0}})), "x@1.0 ");
  update(kb, {{"updateRetrievalTopK", true}, {"retrievalTopK", 2}});
  // The base's own topK wins over the one in the call: 1 is asked for, yet the stored 2 decides.
  EXPECT_EQ(contents(search(kb, {{"topK", 1}})), "x@1.0 xx@2.0 ");
  // Each setting travels with an update flag, so a null can be sent as a value: here it removes
  // the stored topK, and the later searches return three hits again.
  update(kb, {{"updateRetrievalTopK", true},
              {"retrievalTopK", nullptr},
              {"updateRetrievalThreshold", true},
              {"retrievalThreshold", 0.4}});
  // The chunk at distance 1 stays because 1/(1+1) is 0.5. A threshold below 1 is thus compared
  // with a similarity, not with the distance itself.
  EXPECT_EQ(contents(search(kb)), "x@1.0 ");  // 1/(1+2) < 0.4
  update(kb, {{"updateRetrievalThreshold", true}, {"retrievalThreshold", 3}});
  // No similarity 1/(1+d) can reach 3, so a threshold this large is read as a distance limit
  // instead: 1 and 2 pass, 4 does not.
  EXPECT_EQ(contents(search(kb)), "x@1.0 xx@2.0 ");  // a distance of at most 3
  update(kb, {{"updateRetrievalThreshold", true}, {"retrievalThreshold", 0.1}});
  // At 0.1 a chunk may be at most 9 away, since 1/(1+9) is 0.1. The long query is farther than
  // that even from "xxxx", so nothing is left, and this is an empty result rather than an error.
  EXPECT_EQ(contents(search(kb, {{"query", "xxxxxxxxxxxxxxxxxxxx"}})), "");

  // A blank rerank reference reranks nothing; a real one reorders.
  update(kb, {{"updateRerankProvider", true}, {"rerankProvider", "   "}});
  // The threshold of 0.1 still applies, but the farthest chunk passes it with 1/(1+4) = 0.2.
  EXPECT_EQ(contents(search(kb)), "x@1.0 xx@2.0 xxxx@4.0 ");
  update(kb, {{"updateRerankProvider", true}, {"rerankProvider", reranker_ + "::rerank-model"}});
  // Three candidates go to the reranker although two hits are wanted. Otherwise "xxxx", third by
  // distance, could not come out first. The fake service ignores top_n and scores all three, so
  // the cut to two is the program's. The distance stays in the score beside the rerank score.
  EXPECT_EQ(contents(search(kb, {{"topK", 2}})), "xxxx@4.0~0.75 xx@2.0~0.5 ");
  const auto requests = services_.server.requests();
  EXPECT_EQ(requests.back().target, "/v1/rerank");
  EXPECT_EQ(requests.back().body,
            R"({"model":"rerank-model","query":"find","documents":["x","xx","xxxx"],)"
            R"("top_n":2,"return_documents":false})");

  // A failing reranker fails the whole search. It does not fall back to the order by distance.
  services_.fail_rerank = true;
  const std::string failed = error("search_knowledge_base", {{"baseId", kb}, {"query", "find"}});
  EXPECT_TRUE(failed.starts_with("Provider error: SiliconFlow rerank API error 500")) << failed;

  EXPECT_EQ(error("search_knowledge_base", {{"baseId", "ghost"}, {"query", "q"}}),
            "Not found: KnowledgeBase ghost");
  EXPECT_EQ(error("search_knowledge_base", {{"baseId", base("none", false)}, {"query", "q"}}),
            "Provider error: Knowledge base has no embedding provider configured");
  // A base that has a provider but no documents yet is not an error, unlike the base without a
  // provider just above.
  EXPECT_EQ(ok("search_knowledge_base", {{"baseId", base("empty")}, {"query", "q"}}),
            ordered_json::array());
}

// A search reads the provider, its key and the settings' proxy as they stand
// at that query: each change reaches the very next one.
TEST_F(KnowledgeRetrievalE2eTest, EachSearchSendsTheKeyHostAndProxyAsTheyStandThen) {
  const std::string kb = base("kb");
  document(kb, "one", "x");
  // Two more services with servers of their own. They count x's as the first one does, so the
  // vector stored through services_ is still found at distance 1 whichever of them embeds the
  // query.
  Services moved, proxy;
  const auto last = [](const FakeHttpServer& server) {
    const auto requests = server.requests();
    return requests.empty() ? std::string("none")
                            : requests.back().target + " " +
                                  requests.back().header("Authorization").value_or("-");
  };
  // Checks the hit and that exactly one new request reached the given server. If the query went
  // elsewhere, or took more than one request, the result is "not there" instead of the target and
  // key of the last request.
  const auto searched_to = [&](const FakeHttpServer& server) {
    const std::size_t before = server.requests().size();
    EXPECT_EQ(contents(search(kb)), "x@1.0 ");
    return server.requests().size() == before + 1 ? last(server) : std::string("not there");
  };
  EXPECT_EQ(searched_to(services_.server), "/v1/embeddings Bearer sk-openai");

  std::string key;
  // The key's id is looked up because provider() does not keep it. The update needs that id, as it
  // changes the existing key in place.
  for (const auto& listed : ok("list_providers", ordered_json::object()))
    if (listed["id"] == embedder_) key = listed["keys"][0]["id"];
  ok("update_provider_key", {{"keyId", key}, {"rawKey", "sk-changed"}});
  EXPECT_EQ(searched_to(services_.server), "/v1/embeddings Bearer sk-changed");

  // Only the host is sent. The key is expected to survive, so the next search must carry
  // "sk-changed" to the new server.
  ok("update_provider", {{"id", embedder_}, {"input", {{"api_host", moved.server.url("/v1")}}}});
  EXPECT_EQ(searched_to(moved.server), "/v1/embeddings Bearer sk-changed");

  // The settings' proxy: the request goes to it, with the whole URL.
  ordered_json settings = ok("get_settings", ordered_json::object());
  // The settings are read whole, changed in a few fields and saved whole, so the other settings go
  // back as they were.
  settings["proxy_type"] = "http";
  settings["proxy_address"] = "127.0.0.1";
  settings["proxy_port"] = proxy.server.port();
  ok("save_settings", {{"settings", settings}});
  // The proxy here is another fake service that answers by itself and forwards nothing. An
  // absolute URL as target is what tells a proxied request from a direct one, and it still falls
  // through to the embedding branch of serve.
  EXPECT_EQ(searched_to(proxy.server), moved.server.url("/v1/embeddings") + " Bearer sk-changed");
  settings["proxy_type"] = "none";
  ok("save_settings", {{"settings", settings}});
  EXPECT_EQ(searched_to(moved.server), "/v1/embeddings Bearer sk-changed");
}

TEST_F(KnowledgeRetrievalE2eTest, AChatTurnSearchesItsKnowledgeBasesAndQuotesTheHits) {
  const std::string kb = base("kb");
  const std::string d1 = document(kb, "one", "x marks the spot");
  const std::string conversation = chat_conversation();
  // The second base id is unknown on purpose: its error must not stop the turn or hide the hit
  // from the first base.
  ok("send_message", {{"conversationId", conversation},
                      {"streamId", "s1"},
                      {"content", "where"},
                      {"attachments", ordered_json::array()},
                      {"enabledKnowledgeBaseIds", {kb, "ghost"}}});

  // The hit and the unknown base's error reach the interface ...
  const ordered_json retrieved = base::json::parse(next("rag-context-retrieved")).value();
  ASSERT_EQ(retrieved["sources"].size(), 1u) << base::json::compact(retrieved);
  EXPECT_EQ(retrieved["sources"][0]["container_id"], kb);
  EXPECT_EQ(retrieved["sources"][0]["items"][0]["content"], "x marks the spot");
  EXPECT_EQ(retrieved["sources"][0]["items"][0]["document_id"], d1);
  ASSERT_EQ(retrieved["errors"].size(), 1u) << base::json::compact(retrieved);
  EXPECT_EQ(retrieved["errors"][0]["container_id"], "ghost");
  // The terminal event is awaited before the requests are read, because the chat request is sure
  // to have been made by then.
  EXPECT_NE(next("chat-stream-terminal").find(R"("outcome":"complete")"), std::string::npos);

  // ... and the model is given the hit as reference material.
  // The turn's own request is the first; a title request may follow it.
  std::string chat_body;
  for (const auto& request : services_.server.requests()) {
    if (!request.target.ends_with("/chat/completions")) continue;
    chat_body = request.body;
    break;
  }
  EXPECT_NE(chat_body.find("The following reference materials may be relevant"), std::string::npos)
      << chat_body;
  EXPECT_NE(chat_body.find("x marks the spot"), std::string::npos) << chat_body;
}

TEST_F(KnowledgeRetrievalE2eTest, StoppingATurnWhileItsRetrievalRunsStoresTheStoppedReply) {
  const std::string kb = base("kb");
  document(kb, "one", "x marks the spot");
  const std::string conversation = chat_conversation();
  // The query's embedding never comes back: the turn waits in retrieval.
  auto sent = std::async(std::launch::async, [&] {
    // send_message does not answer while retrieval is running, so it needs a thread of its own,
    // leaving this one free to send the cancel.
    return call("send_message", {{"conversationId", conversation},
                                 {"streamId", "r1"},
                                 {"content", "STALL where"},
                                 {"attachments", ordered_json::array()},
                                 {"enabledKnowledgeBaseIds", {kb}}});
  });
  // Waits up to 10 seconds for the query to reach the embedding service. A cancel sent earlier
  // could stop the turn before its retrieval was under way, which is a different case.
  for (int i = 0; i < 200 && services_.stalled.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The streamed message is evaluated only if the assertion fails. That matters because a future
  // can be read once, and the passing path reads it below.
  ASSERT_EQ(services_.stalled.load(), 1) << sent.get().body;
  EXPECT_EQ(ok("cancel_stream", {{"conversationId", conversation}, {"streamId", "r1"}}), nullptr);
  const auto answer = sent.get();
  EXPECT_EQ(answer.status, 200) << answer.body;

  // Every requested source reports the stop, the run ends, then the reply
  // ends as cancelled; no chunk was streamed and the model was never asked.
  std::vector<std::string> events;
  // Collects all events up to the terminal one. Each wait is bounded by next_events, so a missing
  // terminal event fails the test instead of hanging it.
  while (events.empty() || !events.back().starts_with("chat-stream-terminal ")) {
    auto more = next_events(1);
    ASSERT_EQ(more.size(), 1u) << "no terminal event";
    events.push_back(more[0]);
  }
  // Starts past the end, so that if no retrieval event is found the position check below fails
  // before `rag` is used as an index. When it holds, the retrieval event is the third from the
  // end, followed by the run update and the terminal event.
  std::size_t rag = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_FALSE(events[i].starts_with("chat-stream-chunk ")) << events[i];
    if (events[i].starts_with("rag-context-retrieved ")) rag = i;
  }
  ASSERT_EQ(rag + 3, events.size()) << events.back();
  // next_events joins name and payload with one space and the name has none, so everything after
  // the first space is the JSON.
  const ordered_json retrieved =
      base::json::parse(events[rag].substr(events[rag].find(' ') + 1)).value();
  EXPECT_EQ(base::json::compact(retrieved["sources"]), "[]");
  EXPECT_EQ(base::json::compact(retrieved["errors"]),
            R"([{"source_type":"knowledge","container_id":")" + kb +
                R"(","message":"检索失败：已停止生成"}])");
  const std::string reply = retrieved["message_id"];
  EXPECT_TRUE(events[rag + 1].starts_with(R"(conversation-run-updated {"conversationId":")" +
                                          conversation + R"(",)"))
      << events[rag + 1];
  EXPECT_TRUE(events[rag + 1].ends_with(R"(,"snapshot":null})")) << events[rag + 1];
  EXPECT_EQ(events[rag + 2], R"(chat-stream-terminal {"conversation_id":")" + conversation +
                                 R"(","message_id":")" + reply +
                                 R"(","stream_id":"r1","outcome":"cancelled","error":null})");

  // The stopped reply is stored: empty, partial, the active first version,
  // one second after the user message, counted with it.
  auto db = open_program_database();
  // quote() shows an empty text as '' and a NULL as NULL, so the two cannot be confused. The join
  // gives one row per user message, so a single row also proves that the conversation has just
  // one.
  EXPECT_EQ(testing::query_column(
                db,
                "SELECT a.role || '|' || a.status || '|' || quote(a.content) || '|' || "
                "a.version_index || '|' || a.is_active || '|' || "
                "(a.created_at - u.created_at) || '|' || (a.parent_message_id = u.id) "
                "FROM messages a JOIN messages u ON u.conversation_id = a.conversation_id "
                "AND u.role = 'user' WHERE a.id = '" +
                    reply + "'"),
            std::vector<std::string>{"assistant|partial|''|0|1|1|1"});
  EXPECT_EQ(testing::query_column(
                db, "SELECT message_count FROM conversations WHERE id = '" + conversation + "'"),
            std::vector<std::string>{"2"});
  // Checked after the terminal event, and over all requests, so a title request would be noticed
  // as well as the turn's own.
  for (const auto& request : services_.server.requests())
    EXPECT_FALSE(request.target.ends_with("/chat/completions"));
  // The embedding exchange was abandoned, and the conversation is free.
  for (int i = 0; i < 100 && services_.stall_disconnects.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The service notices the closed connection a little after the cancel, hence the polling for up
  // to 5 seconds. That is well under the 20 seconds after which serve gives up and counts nothing.
  EXPECT_EQ(services_.stall_disconnects.load(), 1);
  EXPECT_EQ(ok("list_active_conversation_runs"), ordered_json::array());
}

// The same program with a retrieval limit of one second in place of sixty.
class KnowledgeRetrievalLimitE2eTest : public KnowledgeRetrievalE2eTest {
 protected:
  KnowledgeRetrievalLimitE2eTest() {
    // Set in the constructor because SetUp starts the program with env_, and a later change would
    // not reach it. The value is in milliseconds, so the expected message speaks of 1 second.
    env_ = {{"TARSK_CHAT_RETRIEVAL_TIMEOUT_MS_FOR_TESTING", "1000"}};
  }
};

// An embedding service that never answers: send_message answers once the
// retrieval's limit has passed, with the stored user message; the time-out
// is told on rag-context-retrieved before that, and the reply then streams
// without the retrieved text.
TEST_F(KnowledgeRetrievalLimitE2eTest, ATurnWhoseRetrievalNeverAnswersGoesOnAfterTheLimit) {
  const std::string kb = base("kb");
  document(kb, "one", "x marks the spot");
  const std::string conversation = chat_conversation();
  // Taken before the command is sent, so the measured time covers the whole retrieval. Only the
  // lower bound is checked, which keeps a slow machine from failing the test.
  const auto sent_at = std::chrono::steady_clock::now();
  const ordered_json user = ok("send_message", {{"conversationId", conversation},
                                                {"streamId", "t1"},
                                                {"content", "STALL where"},
                                                {"attachments", ordered_json::array()},
                                                {"enabledKnowledgeBaseIds", {kb}}});
  EXPECT_GE(std::chrono::steady_clock::now() - sent_at, std::chrono::seconds(1));
  EXPECT_EQ(user["role"], "user");
  EXPECT_EQ(user["content"], "STALL where");
  EXPECT_EQ(services_.stalled.load(), 1);

  const ordered_json retrieved = base::json::parse(next("rag-context-retrieved")).value();
  EXPECT_EQ(base::json::compact(retrieved["errors"]),
            R"([{"source_type":"knowledge","container_id":")" + kb +
                R"(","message":"检索失败：检索超时，已超过 1 秒"}])");
  // The chat request holds the "STALL" text too, but serve answers chat requests before it looks
  // for that word, so the reply completes.
  EXPECT_NE(next("chat-stream-terminal").find(R"("outcome":"complete")"), std::string::npos);
  std::string chat_body;
  for (const auto& request : services_.server.requests()) {
    if (request.target.ends_with("/chat/completions") && chat_body.empty())
      chat_body = request.body;
  }
  EXPECT_EQ(chat_body.find("reference materials"), std::string::npos) << chat_body;
}

TEST_F(KnowledgeRetrievalE2eTest, ChunksAreAddedEditedReembeddedAndDeleted) {
  const std::string kb = base("kb");
  const std::string doc = document(kb, "doc", "x");
  const std::string listed = base::json::compact(
      ok("list_knowledge_document_chunks", {{"baseId", kb}, {"documentId", doc}}));
  EXPECT_EQ(listed, R"([{"id":")" + doc + R"(_0","document_id":")" + doc +
                        R"(","chunk_index":0,"content":"x","score":0.0,"has_embedding":true}])");

  const std::string added =
      ok("add_knowledge_chunk", {{"baseId", kb}, {"documentId", doc}, {"content", "xxx"}});
  // A chunk's id is its document's id and its index, so the chunk added after "_0" gets "_1".
  EXPECT_EQ(added, doc + "_1");
  EXPECT_EQ(next("knowledge-chunk-added"), R"({"baseId":")" + kb + R"(","documentId":")" + doc +
                                               R"(","chunkId":")" + added + R"("})");
  EXPECT_EQ(contents(search(kb)), "x@1.0 xxx@3.0 ");

  // The text changes at once, the vector only when re-embedded.
  EXPECT_EQ(
      ok("update_knowledge_chunk", {{"baseId", kb}, {"chunkId", added}, {"content", "xxxxx"}}),
      nullptr);
  // The score is still 3 although the text now has five x's: the search compares the old vector
  // and returns the new text.
  EXPECT_EQ(contents(search(kb)), "x@1.0 xxxxx@3.0 ");
  EXPECT_EQ(ok("reindex_knowledge_chunk", {{"baseId", kb}, {"chunkId", added}}), nullptr);
  EXPECT_EQ(next("knowledge-chunk-reindexed"),
            R"({"chunkId":")" + added + R"(","success":true,"error":null})");
  EXPECT_EQ(contents(search(kb)), "x@1.0 xxxxx@5.0 ");

  services_.fail = true;
  // Succeeds although the embedder is failing, because changing a text makes no embedding request.
  ok("update_knowledge_chunk", {{"baseId", kb}, {"chunkId", added}, {"content", "FAIL"}});
  ok("reindex_knowledge_chunk", {{"baseId", kb}, {"chunkId", added}});
  // The reindex command itself answered without an error, and the failure is told by the event.
  // Code that looks only at the command's answer would miss it.
  const std::string failed = next("knowledge-chunk-reindexed");
  EXPECT_TRUE(failed.starts_with(R"({"chunkId":")" + added +
                                 R"(","success":false,"error":"Provider error: )"))
      << failed;
  EXPECT_EQ(contents(search(kb)), "x@1.0 FAIL@5.0 ");  // the old vector stays
  // Adding a chunk differs from reindexing one: the embedding error is the command's own answer.
  // The count of one chunk further down shows that the refused chunk was not stored.
  const std::string refused =
      error("add_knowledge_chunk", {{"baseId", kb}, {"documentId", doc}, {"content", "FAIL"}});
  EXPECT_TRUE(refused.starts_with("Provider error: ")) << refused;
  services_.fail = false;

  EXPECT_EQ(error("reindex_knowledge_chunk", {{"baseId", kb}, {"chunkId", "ghost"}}),
            "Chunk ghost not found");
  EXPECT_EQ(ok("delete_knowledge_chunk", {{"baseId", kb}, {"chunkId", added}}), nullptr);
  // Deleting a chunk that is already gone succeeds, so a repeated delete is harmless.
  EXPECT_EQ(ok("delete_knowledge_chunk", {{"baseId", kb}, {"chunkId", added}}), nullptr);
  EXPECT_EQ(ok("list_knowledge_document_chunks", {{"baseId", kb}, {"documentId", doc}}).size(), 1u);
  EXPECT_EQ(ok("list_knowledge_document_chunks", {{"baseId", "ghost"}, {"documentId", doc}}),
            ordered_json::array());

  // This base has a provider but nothing was ever embedded into it, so there is no collection to
  // add to. The base without a provider below fails with a different message.
  EXPECT_EQ(error("add_knowledge_chunk",
                  {{"baseId", base("fresh")}, {"documentId", "d"}, {"content", "x"}}),
            "Not found: Collection not found");
  EXPECT_EQ(error("add_knowledge_chunk",
                  {{"baseId", base("none", false)}, {"documentId", "d"}, {"content", "x"}}),
            "No embedding provider configured");
  EXPECT_EQ(error("reindex_knowledge_chunk", {{"baseId", "ghost"}, {"chunkId", "c"}}),
            "Not found: KnowledgeBase ghost");
}

TEST_F(KnowledgeRetrievalE2eTest, ClearThenRebuildReportsEachDocumentInOrder) {
  const std::string kb = base("kb");
  const std::string a = document(kb, "a", "x");
  // Indexed while `fail` is off, so all three documents start out ready and this one fails only in
  // the rebuild.
  const std::string b = document(kb, "b", "xx FAIL");
  const std::string c = document(kb, "c", "xxx");

  EXPECT_EQ(ok("clear_knowledge_index", {{"baseId", kb}}), nullptr);
  for (const auto& doc : ok("list_knowledge_documents", {{"baseId", kb}})) {
    EXPECT_EQ(doc["indexingStatus"], "pending");
    EXPECT_EQ(doc["indexError"], nullptr);
  }
  // Clearing removes the vectors but keeps the chunks and their text, so a rebuild needs no source
  // file to be added again.
  EXPECT_EQ(
      ok("list_knowledge_document_chunks", {{"baseId", kb}, {"documentId", b}})[0]["has_embedding"],
      false);
  EXPECT_EQ(search(kb), ordered_json::array());

  // Ids reach SQL only as quoted names: a hostile one drops nothing else.
  EXPECT_EQ(ok("clear_knowledge_index", {{"baseId", "x\"; DROP TABLE settings; --"}}), nullptr);
  EXPECT_EQ(ok("clear_knowledge_index", {{"baseId", "\" OR 1=1; DROP TABLE \"vec_kb_" + kb}}),
            nullptr);
  {
    // The inner block closes this connection before the rebuild is started.
    auto conn = open_program_database();
    EXPECT_EQ(
        testing::query_value(
            conn,
            "SELECT count(*) FROM sqlite_master WHERE name IN ('settings', 'knowledge_bases')"),
        "2");
  }

  services_.fail = true;
  EXPECT_EQ(ok("rebuild_knowledge_index", {{"baseId", kb}}), nullptr);
  // Three documents and the closing event make exactly four. One failing document neither ends the
  // rebuild nor keeps the completion from being reported. The success payload of a rebuild has no
  // "error" field, whereas the one after adding a document carries a null.
  const auto events = next_events(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0],
            R"(knowledge-document-indexed {"documentId":")" + a + R"(","success":true})");
  EXPECT_TRUE(events[1].starts_with(R"(knowledge-document-indexed {"documentId":")" + b +
                                    R"(","success":false,"error":"Provider error: )"))
      << events[1];
  EXPECT_EQ(events[2],
            R"(knowledge-document-indexed {"documentId":")" + c + R"(","success":true})");
  EXPECT_EQ(events[3], R"(knowledge-rebuild-complete {"baseId":")" + kb + R"("})");
  std::string statuses;
  for (const auto& doc : ok("list_knowledge_documents", {{"baseId", kb}}))
    statuses += doc["indexingStatus"].get<std::string>() + " ";
  EXPECT_EQ(statuses, "ready failed ready ");
  // The failed document is missing from the results until it is re-embedded below, where its two
  // x's put it between the other two.
  EXPECT_EQ(contents(search(kb)), "x@1.0 xxx@3.0 ");

  // One document re-embedded on its own.
  services_.fail = false;
  EXPECT_EQ(ok("rebuild_knowledge_document", {{"baseId", kb}, {"documentId", b}}), nullptr);
  EXPECT_EQ(next("knowledge-document-indexed"), R"({"documentId":")" + b + R"(","success":true})");
  EXPECT_EQ(contents(search(kb)), "x@1.0 xx FAIL@2.0 xxx@3.0 ");
  // The document list keeps its order, so index 1 is the one that failed before. Its stored error
  // must go away with the success.
  EXPECT_EQ(ok("list_knowledge_documents", {{"baseId", kb}})[1]["indexError"], nullptr);
  // A document that is not the base's is not reported rebuilt.
  EXPECT_EQ(error("rebuild_knowledge_document", {{"baseId", kb}, {"documentId", "ghost"}}),
            "Not found: KnowledgeDocument ghost");

  const std::string empty = base("empty");
  EXPECT_EQ(ok("rebuild_knowledge_index", {{"baseId", empty}}), nullptr);
  // A base with nothing to rebuild still reports completion, so whoever waits for that event is
  // released.
  EXPECT_EQ(next("knowledge-rebuild-complete"), R"({"baseId":")" + empty + R"("})");
  EXPECT_EQ(error("rebuild_knowledge_index", {{"baseId", base("none", false)}}),
            "No embedding provider configured");
  EXPECT_EQ(error("rebuild_knowledge_index", {{"baseId", "ghost"}}),
            "Not found: KnowledgeBase ghost");
  EXPECT_EQ(error("rebuild_knowledge_document", {{"baseId", "ghost"}, {"documentId", "d"}}),
            "Not found: KnowledgeBase ghost");
}

TEST_F(KnowledgeRetrievalE2eTest, ContextSourcesOfAConversation) {
  // The conversation created next names provider "p", so that provider's row is put in place
  // first.
  ASSERT_NO_FATAL_FAILURE(add_provider_row("p"));
  const std::string conversation =
      ok("create_conversation", {{"title", "t"}, {"modelId", "m"}, {"providerId", "p"}})["id"];
  EXPECT_EQ(ok("list_context_sources", {{"conversationId", conversation}}), ordered_json::array());
  ordered_json source = ok("add_context_source", {{"input",
                                                   {{"conversationId", conversation},
                                                    {"sourceType", ""},
                                                    {"refId", "kb-1"},
                                                    {"title", "Notes"},
                                                    {"extra", 1}}}});
  const std::string id = source["id"];
  // An empty source type is accepted, the unknown field "extra" is dropped, and the fields left
  // out come back as null, with the source enabled. The type is sent as "sourceType" but returned
  // as "type".
  EXPECT_EQ(base::json::compact(source),
            R"({"id":")" + id + R"(","conversationId":")" + conversation +
                R"(","messageId":null,"type":"","refId":"kb-1","title":"Notes","enabled":true,)"
                R"("summary":null})");
  const std::string message =
      ok("send_system_message", {{"conversationId", conversation}, {"content", "s"}})["id"];
  ok("add_context_source", {{"input",
                             {{"conversationId", conversation},
                              {"messageId", message},
                              {"sourceType", "file"},
                              {"refId", "f"},
                              {"title", "F"},
                              {"summary", "s"}}}});
  EXPECT_EQ(ok("list_context_sources", {{"conversationId", conversation}}).size(), 2u);
  // The command carries no wanted state, it flips the stored one, so a repeated call undoes the
  // first.
  EXPECT_EQ(ok("toggle_context_source", {{"id", id}})["enabled"], false);
  EXPECT_EQ(ok("toggle_context_source", {{"id", id}})["enabled"], true);
  EXPECT_EQ(ok("remove_context_source", {{"id", id}}), nullptr);
  // Unlike deleting a knowledge chunk, removing a source a second time is an error.
  EXPECT_EQ(error("remove_context_source", {{"id", id}}), "Not found: ContextSource " + id);
  EXPECT_EQ(error("toggle_context_source", {{"id", id}}), "Not found: ContextSource " + id);
  // Three fields are missing from the input, but the error names just the first of them.
  EXPECT_EQ(error("add_context_source", {{"input", {{"conversationId", conversation}}}}),
            "invalid args `input` for command `add_context_source`: missing field `sourceType`");
  EXPECT_EQ(
      error("add_context_source",
            {{"input",
              {{"conversationId", "ghost"}, {"sourceType", "t"}, {"refId", "r"}, {"title", "t"}}}}),
      "Not found: Conversation ghost");
}

}  // namespace
}  // namespace tarsk
