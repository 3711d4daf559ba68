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

// A program killed (SIGKILL) while a document is indexed, after some of its
// batches are stored, and another document waits behind it: the next start
// marks both failed with "indexing was interrupted" and drops the stored
// chunks and vectors, so that no search serves half a document.
std::atomic<bool> g_hold_embeddings{true};

TEST_F(KnowledgeE2eTest, IndexingCutByAKillIsFailedAndDroppedAtTheNextStart) {
  // The first batch is answered; later ones wait until the test ends.
  FakeHttpServer server([](FakeConnection& conn) {
    static std::atomic<int> answered{0};
    while (auto request = conn.read_request()) {
      while (answered.load() > 0 && g_hold_embeddings.load()) std::this_thread::sleep_for(10ms);
      ++answered;
      const auto body = base::json::parse(request->body).value();
      ordered_json data = ordered_json::array();
      std::size_t index = 0;
      for (std::size_t i = 0; i < body["input"].size(); ++i)
        data.push_back({{"object", "embedding"},
                        {"index", index++},
                        {"embedding", std::vector<float>(8, 0.5f)}});
      conn.respond(200, base::json::compact(ordered_json{{"object", "list"}, {"data", data}}),
                   {{"Content-Type", "application/json"}});
    }
  });
  const std::string provider = ok("create_provider", {{"input",
                                                       {{"name", "Embedder"},
                                                        {"provider_type", "openai"},
                                                        {"api_host", server.url("/v1")},
                                                        {"enabled", true}}}})["id"];
  ok("add_provider_key", {{"providerId", provider}, {"rawKey", "sk-embed-e2e"}});
  const std::string kb =
      ok("create_knowledge_base",
         {{"input", {{"name", "Notes"}, {"embeddingProvider", provider + "::text-embed"}}}})["id"];
  const auto file = home_.path() / "long.md";
  {
    std::ofstream out(file);
    for (int i = 0; i < 400; ++i)
      out << "Paragraph " << i << ": " << std::string(600, 'x') << "\n\n";
  }
  std::vector<std::string> ids;
  for (const char* title : {"Long", "Waiting"}) {
    ids.push_back(ok("add_knowledge_document", {{"baseId", kb},
                                                {"title", title},
                                                {"sourcePath", file.string()},
                                                {"mimeType", "text/markdown"}})["id"]);
  }
  std::string table = "vec_kb_" + kb;
  for (char& c : table)
    if (c == '-') c = '_';
  const std::string stored_rows = "SELECT count(*) FROM \"" + table + "_meta\"";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto rows = column("SELECT count(*) FROM sqlite_master WHERE name = '" + table + "_meta'");
    if (rows == std::vector<std::string>{"1"} &&
        column(stored_rows) != std::vector<std::string>{"0"})
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no batch was stored";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(column("SELECT indexing_status FROM knowledge_documents ORDER BY title"),
            (std::vector<std::string>{"indexing", "pending"}));
  run_->kill();

  ASSERT_NO_FATAL_FAILURE(start());
  g_hold_embeddings = false;
  EXPECT_EQ(column("SELECT indexing_status || '|' || index_error FROM knowledge_documents"),
            (std::vector<std::string>{"failed|indexing was interrupted",
                                      "failed|indexing was interrupted"}));
  EXPECT_EQ(column(stored_rows), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace tarsk
