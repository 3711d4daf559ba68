/*
 * Runs the search provider commands through the command fixture and checks their answers, the rows
 * they leave and the exact bodies they send. Searches go to a local fake HTTP server whose address
 * is stored as the provider's endpoint, so the whole path from stored row to parsed results is
 * covered. Each test creates its own providers and carries their generated ids from one command to
 * the next.
 */
#include "app/commands/search/search_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "app/testing/command_fixture.hpp"
#include "base/json/value.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::app {
namespace {

using testing::FakeConnection;
using testing::FakeHttpServer;

class SearchCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // Stops here if the base fixture could not be set up, so the commands are not added to a
    // half-built one.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(search_commands());
  }
  Json create(const Json& input) { return ok("create_search_provider", {{"input", input}}); }
  Json update(const std::string& id, const Json& input) {
    return ok("update_search_provider", {{"id", id}, {"input", input}});
  }
};

TEST_F(SearchCommandsTest, CreateFillsDefaultsAndListsByName) {
  EXPECT_EQ(ok("list_search_providers"), Json::array());
  const Json created = create({{"providerType", "tavily"}});
  Json expected = {{"id", created["id"]}, {"name", ""},          {"providerType", "tavily"},
                   {"endpoint", nullptr}, {"hasApiKey", false},  {"enabled", true},
                   {"region", nullptr},   {"language", nullptr}, {"safeSearch", nullptr},
                   {"resultLimit", 10},   {"timeoutMs", 5000}};
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(base::json::compact(created), base::json::compact(expected));

  // The type is not checked on creation, and a limit of 0 and a timeout of -1 are kept as given,
  // as the list below shows.
  create({{"name", "exa"}, {"providerType", "other"}, {"resultLimit", 0}, {"timeoutMs", -1}});
  create({{"name", "Bocha"}, {"providerType", "bocha"}, {"enabled", false}});
  // The same input by position. The fourth element is the empty key; the limit and the timeout are
  // left off the end.
  create(Json::array({"Tavily", "tavily", nullptr, "", true, "us", "en", false}));
  std::vector<std::string> names;
  for (const auto& p : ok("list_search_providers")) names.push_back(p["name"]);
  // Sorted by name, not by creation, with capitals before small letters: "exa" was created second
  // and comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"", "Bocha", "Tavily", "exa"}));
  const Json listed = ok("list_search_providers");
  EXPECT_EQ(listed[1]["enabled"], false);
  EXPECT_EQ(listed[2]["safeSearch"], false);
  EXPECT_EQ(listed[2]["hasApiKey"], false);  // an empty key counts as none
  EXPECT_EQ(listed[3]["providerType"], "other");
  EXPECT_EQ(listed[3]["resultLimit"], 0);
  EXPECT_EQ(listed[3]["timeoutMs"], -1);
  // Only the row given an empty key matches. The three created without a key do not hold an empty
  // text there.
  EXPECT_EQ(db_.value("SELECT count(*) FROM search_providers WHERE api_key_ref = ''"), "1");
}

TEST_F(SearchCommandsTest, RefusesMalformedInputsBeforeRunning) {
  // Each case breaks one rule of the reader. 4294967296 is 2^32, which would turn into 0 if it
  // were cut to 32 bits instead of refused.
  static const struct {
    Json input;
    const char* reason;
  } cases[] = {
      {{{"timeoutMs", 1500.5}}, "invalid type: floating point `1500.5`, expected i32"},
      {{{"resultLimit", 4294967296LL}}, "invalid value: integer `4294967296`, expected i32"},
      {{{"name", nullptr}}, "invalid type: null, expected a string"},
      {{{"enabled", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {Json::array({"", "", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr}),
       "invalid length 11, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        error("create_search_provider", {{"input", c.input}}),
        std::string("invalid args `input` for command `create_search_provider`: ") + c.reason);
  }
  // The refusal comes while the argument is read, so the store is never asked to write.
  EXPECT_EQ(db_.value("SELECT count(*) FROM search_providers"), "0");
}

TEST_F(SearchCommandsTest, UpdateMergesAndNeverStoresTheKeyInClear) {
  const std::string id = create({{"name", "T"},
                                 {"providerType", "tavily"},
                                 {"apiKey", "tvly-TOPSECRET"},
                                 {"region", "us"}})["id"];
  EXPECT_EQ(db_.value("SELECT count(*) FROM search_providers WHERE api_key_ref != ''"), "1");

  // Only `enabled` is sent; the name, the key and the region must survive the update.
  Json after = update(id, {{"enabled", false}});
  EXPECT_EQ(after["enabled"], false);
  EXPECT_EQ(after["name"], "T");
  EXPECT_EQ(after["hasApiKey"], true);
  EXPECT_EQ(after["region"], "us");

  // Empty and null do not mean the same for every field: an empty name or type and a null region
  // leave the stored value, while an empty endpoint replaces it.
  after = update(id, {{"name", ""},
                      {"providerType", ""},
                      {"endpoint", ""},
                      {"region", nullptr},
                      {"safeSearch", true}});
  EXPECT_EQ(after["name"], "T");
  EXPECT_EQ(after["providerType"], "tavily");
  EXPECT_EQ(after["endpoint"], "");
  EXPECT_EQ(after["region"], "us");
  EXPECT_EQ(after["safeSearch"], true);
  EXPECT_EQ(after["enabled"], false);

  // An empty key removes the stored one, unlike an empty name. The next update stores a second
  // key, so the search below covers a replaced key and a current one.
  EXPECT_EQ(update(id, {{"apiKey", ""}})["hasApiKey"], false);
  update(id, {{"apiKey", "tvly-TOPSECRET2"}});

  // Neither key is anywhere in the database file or its journal.
  db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // The checkpoint has moved the logged pages into the main file and emptied the log. TOPSECRET is
  // part of both keys, so one search finds either; a log file that does not exist reads as empty.
  for (const std::string& file :
       {db_.database_file().string(), db_.database_file().string() + "-wal"}) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find("TOPSECRET"), std::string::npos) << file;
  }
  EXPECT_EQ(error("update_search_provider", {{"id", "nope"}, {"input", Json::object()}}),
            "Not found: SearchProvider nope");
}

TEST_F(SearchCommandsTest, SearchesAndTestsRunAgainstTheStoredProvider) {
  FakeHttpServer server([](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      // Told apart by the quoted query text: test_search_provider sends the query "test", and the
      // searches below send "cats".
      if (request->body.find("\"test\"") != std::string::npos)
        conn.respond(200, R"({"results": []})");
      else
        conn.respond(200, R"({"results": [{"title": "a", "content": "c", "url": "u"},
                                          {"title": "b"}, {"title": "c"}]})");
    }
  });
  // Stored as disabled, with a limit of 2 against the three results the server sends.
  const std::string id = create({{"providerType", "tavily"},
                                 {"apiKey", "tvly-k"},
                                 {"endpoint", server.url("/search")},
                                 {"resultLimit", 2},
                                 {"enabled", false}})["id"];
  Json answer = ok("execute_search", {{"providerId", id}, {"query", "cats"}});
  EXPECT_EQ(answer["ok"], true);
  // The latency differs from run to run, so it is taken out before the texts are compared.
  answer.erase("latencyMs");
  // The third result is cut off by the limit, and the fields the server left out of "b" come back
  // as empty texts.
  EXPECT_EQ(base::json::compact(answer),
            R"({"ok":true,"query":"cats","results":[{"title":"a","content":"c","url":"u"},)"
            R"({"title":"b","content":"","url":""}]})");
  EXPECT_EQ(server.requests()[0].body, R"({"api_key":"tvly-k","query":"cats","max_results":2})");

  // An explicit 0 is not replaced by the stored limit of 2. The service is asked for 1 result, and
  // the answer is cut to none.
  answer = ok("execute_search", {{"providerId", id}, {"query", "cats"}, {"maxResults", 0}});
  EXPECT_EQ(answer["results"], Json::array());
  EXPECT_EQ(server.requests()[1].body, R"({"api_key":"tvly-k","query":"cats","max_results":1})");

  Json test = ok("test_search_provider", {{"id", id}});
  EXPECT_EQ(test["ok"], true);
  EXPECT_TRUE(test.contains("latencyMs"));
  EXPECT_EQ(test["resultCount"], 0);
  // A test sends its own limit of 3, not the stored 2.
  EXPECT_EQ(server.requests()[2].body, R"({"api_key":"tvly-k","query":"test","max_results":3})");

  EXPECT_EQ(error("execute_search", {{"providerId", "gone"}, {"query", "q"}}),
            "SearchProvider gone not found");
  EXPECT_EQ(error("test_search_provider", {{"id", "gone"}}), "SearchProvider gone not found");
}

TEST_F(SearchCommandsTest, ServiceRefusalsAndUnknownTypesAreAnswers) {
  FakeHttpServer server([](FakeConnection& conn) {
    while (auto request = conn.read_request()) conn.respond(401, "no key given");
  });
  // No key is stored, yet the request still goes out and the service's refusal becomes the answer.
  const std::string keyless =
      create({{"providerType", "exa"}, {"endpoint", server.url("/")}})["id"];
  Json answer = ok("execute_search", {{"providerId", keyless}, {"query", "q"}});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "Provider error: Exa API error 401 Unauthorized: no key given");
  EXPECT_EQ(server.requests()[0].header("x-api-key"), "");
  Json test = ok("test_search_provider", {{"id", keyless}});
  EXPECT_EQ(test["ok"], false);
  // The service did respond, so there is a latency; the unsupported type further down gives none.
  EXPECT_TRUE(test.contains("latencyMs"));
  EXPECT_FALSE(test.contains("resultCount"));

  // Types are matched by exact case, so "Tavily" is unknown although "tavily" works. The search
  // fails as a command, while the test answers with the same text.
  const std::string other = create({{"providerType", "Tavily"}})["id"];
  EXPECT_EQ(error("execute_search", {{"providerId", other}, {"query", "q"}}),
            "Validation error: Unsupported provider type: Tavily");
  EXPECT_EQ(base::json::compact(ok("test_search_provider", {{"id", other}})),
            R"({"ok":false,"error":"Validation error: Unsupported provider type: Tavily"})");
}

TEST_F(SearchCommandsTest, DeleteRemovesOnce) {
  const std::string id = create({{"providerType", "zhipu"}})["id"];
  EXPECT_EQ(ok("delete_search_provider", {{"id", id}}), Json(nullptr));
  // A second delete of the same id is an error, not a silent success.
  EXPECT_EQ(error("delete_search_provider", {{"id", id}}), "Not found: SearchProvider " + id);
}

}  // namespace
}  // namespace tarsk::app
