/*
 * Seeds three provider rows into a migrated database and checks the record, and its JSON text,
 * that a lookup by id gives for them and for an id without a row.
 */
#include "core/repo/search_provider_repo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json/value.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

class SearchProviderRepoTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MigratedDatabaseTest::SetUp());
    // The flags take 2 in `full` to show that a non-zero value other than 1 reads as true. `bare`
    // and `off` cover the two ways to have no key, an empty reference and a NULL one, and the NULL
    // and the 0 of safe search.
    exec(
        "INSERT INTO search_providers (id, name, provider_type, endpoint, api_key_ref, enabled, "
        "region, language, safe_search, result_limit, timeout_ms) VALUES "
        "('full', 'Tavily', 'tavily', 'https://s.example', 'cipher', 2, 'us', 'en', 2, 7, 900), "
        "('bare', 'Exa', 'exa', NULL, '', 0, NULL, NULL, NULL, 10, 5000), "
        "('off', 'Bocha', 'bocha', NULL, NULL, 1, NULL, NULL, 0, 10, 5000)");
  }

  std::string json_of(const char* id) {
    auto provider = get_search_provider_record(pool(), id);
    return provider ? base::json::compact(provider->to_json()) : provider.error().display();
  }
};

TEST_F(SearchProviderRepoTest, RowsBecomeInterfaceRecords) {
  EXPECT_EQ(
      json_of("full"),
      R"({"id":"full","name":"Tavily","providerType":"tavily","endpoint":"https://s.example",)"
      R"("hasApiKey":true,"enabled":true,"region":"us","language":"en","safeSearch":true,)"
      R"("resultLimit":7,"timeoutMs":900})");
  // An empty key reference counts as no key; a null safe-search stays null.
  EXPECT_EQ(json_of("bare"),
            R"({"id":"bare","name":"Exa","providerType":"exa","endpoint":null,"hasApiKey":false,)"
            R"("enabled":false,"region":null,"language":null,"safeSearch":null,)"
            R"("resultLimit":10,"timeoutMs":5000})");
  auto off = get_search_provider_record(pool(), "off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_api_key);
  // A stored 0 is a present false, not the absent value that NULL gives in `bare`.
  EXPECT_EQ(off->safe_search, false);
  EXPECT_EQ(json_of("missing"), "Not found: SearchProvider missing");
}

}  // namespace
}  // namespace tarsk::core
