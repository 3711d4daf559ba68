// A knowledge base in the real program: a Markdown file added through the
// bridge is indexed against a loopback OpenAI-style embedding service, the
// interface hears about it, and the chunks and vectors sit in tarsk.db in
// tables the published sqlite-vec extension reads as well.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/sqlite/connection.hpp"
#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::FakeConnection;
using testing::FakeHttpServer;

// Vectors of 8: the first component is the text's length in bytes.
void serve_embeddings(FakeConnection& conn) {
  while (auto request = conn.read_request()) {
    const auto body = base::json::parse(request->body).value();
    ordered_json data = ordered_json::array();
    std::size_t index = 0;
    for (const auto& text : body["input"]) {
      std::vector<float> v(8, 0.5f);
      v[0] = static_cast<float>(text.get<std::string>().size());
      data.push_back({{"object", "embedding"}, {"index", index++}, {"embedding", v}});
    }
    conn.respond(200, base::json::compact(ordered_json{{"object", "list"}, {"data", data}}),
                 {{"Content-Type", "application/json"}});
  }
}

class KnowledgeE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
};

TEST_F(KnowledgeE2eTest, AMarkdownFileTurnsReadyWithItsChunksAndVectors) {
  FakeHttpServer server(serve_embeddings);
  auto events = platform::SseClient::open(info_.port, info_.token);
  ASSERT_TRUE(events) << events.error();

  const std::string provider = ok("create_provider", {{"input",
                                                       {{"name", "Embedder"},
                                                        {"provider_type", "openai"},
                                                        {"api_host", server.url("/v1")},
                                                        {"enabled", true}}}})["id"];
  ok("add_provider_key", {{"providerId", provider}, {"rawKey", "sk-embed-e2e"}});
  const std::string kb =
      ok("create_knowledge_base",
         {{"input", {{"name", "Notes"}, {"embeddingProvider", provider + "::text-embed"}}}})["id"];
  EXPECT_EQ(ok("list_knowledge_bases", ordered_json::object())[0]["embeddingProvider"],
            provider + "::text-embed");

  const auto file = home_.path() / "guide.md";
  std::ofstream(file) << "# Guide\n\nInstall the program.\n\nThen run it.\n";
  const ordered_json doc = ok("add_knowledge_document", {{"baseId", kb},
                                                         {"title", "Guide"},
                                                         {"sourcePath", file.string()},
                                                         {"mimeType", "text/markdown"}});
  EXPECT_EQ(doc["indexingStatus"], "pending");
  const std::string id = doc["id"];

  auto indexed = testing::next_named(**events, "knowledge-document-indexed");
  ASSERT_TRUE(indexed);
  EXPECT_EQ(indexed->data, R"({"documentId":")" + id + R"(","success":true,"error":null})");
  const ordered_json listed = ok("list_knowledge_documents", {{"baseId", kb}});
  EXPECT_EQ(listed[0]["indexingStatus"], "ready");
  EXPECT_EQ(listed[0]["indexError"], nullptr);

  // One call with the whole document as passages, no prefix added.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(
      server.requests()[0].body,
      R"({"model":"text-embed","input":["# Guide\n\nInstall the program.\n\nThen run it."]})");

  std::string table = "vec_kb_" + kb;
  for (char& c : table)
    if (c == '-') c = '_';
  auto conn = base::sqlite::Connection::open(run_->data_dir() / "tarsk.db",
                                             base::sqlite::Connection::Mode::ReadOnly);
  ASSERT_TRUE(conn);
  EXPECT_EQ(
      testing::query_column(*conn, "SELECT id || '|' || document_id FROM \"" + table + "_meta\""),
      std::vector<std::string>{id + "_0|" + id});

  // The published extension finds the vector in the program's own file.
  const auto peer = std::filesystem::path(testing::source_dir()) /
                    ".cache/vec-peer/node_modules/sqlite-vec-linux-x64/vec0.so";
  if (!std::filesystem::exists(peer)) GTEST_SKIP() << "sqlite-vec peer not installed";
  sqlite3_enable_load_extension(conn->handle(), 1);
  ASSERT_EQ(sqlite3_load_extension(conn->handle(), peer.c_str(), "sqlite3_vec_init", nullptr),
            SQLITE_OK);
  EXPECT_EQ(testing::query_value(*conn, "SELECT vec_to_json(embedding) FROM \"" + table +
                                            "\" WHERE embedding MATCH '[0,0.5,0.5,0.5,0.5,0.5,"
                                            "0.5,0.5]' AND k = 1"),
            "[43.000000,0.500000,0.500000,0.500000,0.500000,0.500000,0.500000,0.500000]");
}

// An embedding service that answers the queries of searches at once, and
// the indexing batches as the test's hold says: all of them, all but the
// long document's after its first, or none (each held one waits until the
// hold lets it go or the test ends). Every vector is the same, so every
// chunk is as near as any other to every query.
constexpr std::string_view kQuery = "what about apples";
enum class Hold { None, LongAfterFirst, All };
std::atomic<Hold> g_hold{Hold::None};
std::atomic<int> g_long_batches{0};
std::atomic<bool> g_test_over{false};

void serve_held_embeddings(FakeConnection& conn) {
  while (auto request = conn.read_request()) {
    const auto body = base::json::parse(request->body).value();
    const bool query = body["input"].size() == 1 && body["input"][0] == kQuery;
    const bool long_batch = request->body.find("Paragraph ") != std::string::npos;
    auto held = [&] {
      switch (g_hold.load()) {
        case Hold::None:
          return false;
        case Hold::LongAfterFirst:
          return long_batch && g_long_batches.load() > 0;
        case Hold::All:
          return true;
      }
      return false;
    };
    while (!query && held() && !g_test_over.load()) std::this_thread::sleep_for(10ms);
    if (long_batch) ++g_long_batches;
    ordered_json data = ordered_json::array();
    for (std::size_t i = 0; i < body["input"].size(); ++i)
      data.push_back(
          {{"object", "embedding"}, {"index", i}, {"embedding", std::vector<float>(8, 0.5f)}});
    conn.respond(200, base::json::compact(ordered_json{{"object", "list"}, {"data", data}}),
                 {{"Content-Type", "application/json"}});
  }
}

// Indexing cut off by a kill (SIGKILL), and a rebuild cut off too after the
// index was cleared: while a document is half indexed no search serves its
// chunks; the next start fails every document whose indexing had begun and
// drops its chunks, goes on past a base whose vector table a clear or a
// rebuild had dropped, and leaves alone the documents that never began (a
// base without an embedding model, a cleared index waiting for a rebuild,
// a job that was only queued).
TEST_F(KnowledgeE2eTest, IndexingCutByAKillIsFailedAndDroppedAtTheNextStart) {
  FakeHttpServer server(serve_held_embeddings);
  // Destroyed first: what the server still holds is let go before it joins.
  struct TestOver {
    ~TestOver() { g_test_over = true; }
  } over;
  const std::string provider = ok("create_provider", {{"input",
                                                       {{"name", "Embedder"},
                                                        {"provider_type", "openai"},
                                                        {"api_host", server.url("/v1")},
                                                        {"enabled", true}}}})["id"];
  ok("add_provider_key", {{"providerId", provider}, {"rawKey", "sk-embed-e2e"}});
  auto make_base = [&](const char* name, bool embedded) -> std::string {
    ordered_json input = {{"name", name}};
    if (embedded) input["embeddingProvider"] = provider + "::text-embed";
    return ok("create_knowledge_base", {{"input", input}})["id"];
  };
  auto add = [&](const std::string& base, const char* title, const std::string& text) {
    const auto file = home_.path() / (std::string(title) + ".md");
    std::ofstream(file) << text;
    return ok("add_knowledge_document", {{"baseId", base},
                                         {"title", title},
                                         {"sourcePath", file.string()},
                                         {"mimeType", "text/markdown"}})["id"]
        .get<std::string>();
  };
  auto status_of = [&](const std::string& id) {
    return column(
        "SELECT indexing_status || '|' || coalesce(index_error, '') FROM "
        "knowledge_documents WHERE id = '" +
        id + "'");
  };
  auto wait_for = [&](auto done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
      std::this_thread::sleep_for(20ms);
    }
  };
  auto table_of = [](const std::string& base) {
    std::string table = "vec_kb_" + base;
    for (char& c : table)
      if (c == '-') c = '_';
    return table;
  };
  auto rows_of = [&](const std::string& base, const std::string& document) {
    return column("SELECT count(*) FROM \"" + table_of(base) + "_meta\" WHERE document_id = '" +
                  document + "'")
        .at(0);
  };

  const std::string notes = make_base("Notes", true);
  const std::string ready = add(notes, "Ready", "Apples are red.\n");
  wait_for([&] { return status_of(ready) == std::vector<std::string>{"ready|"}; }, "Ready indexed");
  // The long document's first batch is stored, the rest wait; another
  // document is queued behind it.
  g_hold = Hold::LongAfterFirst;
  std::string long_text;
  for (int i = 0; i < 400; ++i)
    long_text += "Paragraph " + std::to_string(i) + ": " + std::string(600, 'x') + "\n\n";
  const std::string half = add(notes, "Long", long_text);
  const std::string queued = add(notes, "Waiting", "Pears are green.\n");
  wait_for([&] { return rows_of(notes, half) != "0"; }, "no batch of Long was stored");
  EXPECT_EQ(status_of(half), std::vector<std::string>{"indexing|"});
  EXPECT_EQ(status_of(queued), std::vector<std::string>{"pending|"});

  // A search meanwhile finds only the ready document's chunk, although the
  // half-indexed one's are as near and far more.
  const auto found =
      ok("search_knowledge_base", {{"baseId", notes}, {"query", kQuery}, {"topK", 5}});
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["document_id"], ready);

  run_->kill();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(status_of(half), std::vector<std::string>{"failed|indexing was interrupted"});
  EXPECT_EQ(rows_of(notes, half), "0");
  EXPECT_EQ(status_of(queued), std::vector<std::string>{"pending|"});
  EXPECT_EQ(status_of(ready), std::vector<std::string>{"ready|"});

  // A base without an embedding model: its document waits, nothing began.
  const std::string unmodelled = make_base("Unmodelled", false);
  const std::string waiting = add(unmodelled, "Plain", "No model here.\n");
  // A base whose index was cleared: its chunk rows stay, its vector table
  // is gone, its documents wait for a rebuild.
  const std::string cleared = make_base("Cleared", true);
  const std::string kept = add(cleared, "Kept", "Plums are purple.\n");
  wait_for([&] { return status_of(kept) == std::vector<std::string>{"ready|"}; }, "Kept indexed");
  ok("clear_knowledge_index", {{"baseId", cleared}});
  EXPECT_EQ(status_of(kept), std::vector<std::string>{"pending|"});
  EXPECT_EQ(rows_of(cleared, kept), "1");
  // A rebuild cut off before its first vector: every document of the base
  // "indexing", its vector table dropped.
  g_hold = Hold::All;
  ok("rebuild_knowledge_index", {{"baseId", notes}});
  wait_for(
      [&] {
        return column("SELECT count(*) FROM sqlite_master WHERE name = '" + table_of(notes) +
                      "'") == std::vector<std::string>{"0"};
      },
      "the rebuild dropped no vector table");
  EXPECT_EQ(status_of(ready), std::vector<std::string>{"indexing|"});

  run_->kill();
  ASSERT_NO_FATAL_FAILURE(start());
  // (The rebuild took the documents by title: "Long", which has no chunk
  // left to embed, was done at once; "Ready" waited for its vectors;
  // "Waiting" never began.)
  for (const std::string& id : {ready, queued})
    EXPECT_EQ(status_of(id), std::vector<std::string>{"failed|indexing was interrupted"}) << id;
  EXPECT_EQ(rows_of(notes, ready), "0");
  EXPECT_EQ(status_of(waiting), std::vector<std::string>{"pending|"});
  EXPECT_EQ(status_of(kept), std::vector<std::string>{"pending|"});
  EXPECT_EQ(rows_of(cleared, kept), "1");
  EXPECT_EQ(run_->output().find("Failed to recover interrupted document indexing"),
            std::string::npos);
  EXPECT_EQ(run_->output().find("Could not mend interrupted document indexing"), std::string::npos);
  // Nothing a cleared index keeps is served either.
  EXPECT_EQ(ok("search_knowledge_base", {{"baseId", cleared}, {"query", kQuery}, {"topK", 5}}),
            ordered_json::array());
}

}  // namespace
}  // namespace tarsk
