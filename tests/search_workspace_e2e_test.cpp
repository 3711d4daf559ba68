// Web-search providers, branches, artifacts and categories of the real
// program through its bridge: a search against a loopback service with the
// key stored encrypted in the program's own database file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json/value.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk {
namespace {

using Json = nlohmann::ordered_json;

// Runs two flows, each in a program that SetUp starts anew. The first points a provider at a
// loopback server, searches through it, tests it, looks at its stored key and deletes it. The
// second hangs a branch, an artifact and a category on one conversation. Ids answered by one
// command feed the next, so the steps within a test must keep their order.
class SearchWorkspaceE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
};

TEST_F(SearchWorkspaceE2eTest, StoresProvidersAndRunsSearches) {
  testing::FakeHttpServer exa([](testing::FakeConnection& conn) {
    // One connection may carry several requests, so the handler goes on answering until
    // read_request yields nothing.
    while (auto request = conn.read_request()) {
      conn.respond(200, R"({"results": [{"title": "T", "url": "https://e.x",
                                         "highlights": ["one", "two"], "summary": "S"}]})");
    }
  });
  const Json provider = ok("create_search_provider", {{"input",
                                                       {{"name", "Exa"},
                                                        {"providerType", "exa"},
                                                        {"endpoint", exa.url("/search")},
                                                        {"apiKey", "exa-e2e-key"}}}});
  EXPECT_EQ(provider["hasApiKey"], true);
  const std::string id = provider["id"];

  Json answer = ok("execute_search", {{"providerId", id}, {"query", "news"}});
  EXPECT_EQ(answer["ok"], true);
  // The two highlights become one `content` text with a blank line between them, and the summary
  // "S" does not appear in the answer.
  EXPECT_EQ(base::json::compact(answer["results"]),
            R"([{"title":"T","content":"one\n\ntwo","url":"https://e.x"}])");
  // Counted before test_search_provider runs, so only the search above can be in the list. The
  // assertion stops the test on an empty list, which the next lines index.
  ASSERT_EQ(exa.requests().size(), 1u);
  EXPECT_EQ(exa.requests()[0].header("x-api-key"), "exa-e2e-key");
  // The call gave only a provider and a query, so the ten results, the type and the highlights
  // request are filled in by the program.
  EXPECT_EQ(exa.requests()[0].body,
            R"({"query":"news","numResults":10,"type":"auto","contents":{"highlights":true}})");

  const Json test = ok("test_search_provider", {{"id", id}});
  EXPECT_EQ(test["ok"], true);
  EXPECT_EQ(test["resultCount"], 1);

  auto conn = open_program_database();
  const std::string stored = testing::query_value(conn, "SELECT api_key_ref FROM search_providers");
  // An empty string would also pass the search for the plain key below, so a stored value must be
  // there first.
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("exa-e2e-key"), std::string::npos);

  EXPECT_EQ(ok("delete_search_provider", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(error("execute_search", {{"providerId", id}, {"query", "q"}}),
            "SearchProvider " + id + " not found");
}

TEST_F(SearchWorkspaceE2eTest, BranchesArtifactsAndCategoriesOfAConversation) {
  // The conversation created next names provider "p", so its row is put in place first.
  ASSERT_NO_FATAL_FAILURE(add_provider_row("p"));
  const std::string conversation =
      ok("create_conversation", {{"title", "c"}, {"modelId", "m"}, {"providerId", "p"}})["id"];
  const std::string message =
      ok("send_system_message", {{"conversationId", conversation}, {"content", "be brief"}})["id"];
  // Indexes count from 0: the first fork answers 0, and the list then holds one branch.
  EXPECT_EQ(ok("fork_conversation",
               {{"conversationId", conversation}, {"messageId", message}})["branchIndex"],
            0);
  EXPECT_EQ(ok("list_branches", {{"conversationId", conversation}}).size(), 1u);

  const std::string artifact = ok("create_artifact", {{"input",
                                                       {{"conversationId", conversation},
                                                        {"kind", "draft"},
                                                        {"title", "t"},
                                                        {"content", "body"},
                                                        {"format", "markdown"}}}})["id"];
  // The input holds `pinned` alone.
  EXPECT_EQ(ok("update_artifact", {{"id", artifact}, {"input", {{"pinned", true}}}})["pinned"],
            true);
  EXPECT_EQ(ok("list_artifacts", {{"conversationId", conversation}})[0]["id"], artifact);

  const std::string category =
      ok("create_conversation_category", {{"input", {{"name", "Work"}}}})["id"];
  // The category is assigned before it is deleted, so the last check shows that the conversation
  // outlives its category and reads back without one.
  ok("update_conversation", {{"id", conversation}, {"input", {{"category_id", category}}}});
  EXPECT_EQ(ok("delete_conversation_category", {{"id", category}}), Json(nullptr));
  EXPECT_EQ(ok("list_conversation_categories"), Json::array());
  EXPECT_EQ(ok("get_conversation_snapshot", {{"id", conversation}})["category_id"], nullptr);
}

}  // namespace
}  // namespace tarsk
