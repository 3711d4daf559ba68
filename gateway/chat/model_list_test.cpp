// The model list over stored providers, and the Gemini model-action path.

#include "gateway/chat/model_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/repo/provider/provider_repo.hpp"
#include "core/testing/migrated_database.hpp"
#include "gateway/chat/request_extraction.hpp"
#include "gateway/testing/chat_upstreams.hpp"

namespace tarsk::gateway {
namespace {

using testing::TestProvider;

// Reads the JSON by plain text search, so the helpers depend on the writer's key order and on
// output without spaces.
class ModelListTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  std::string list() {
    // The handler uses only the database of the state, so the other three members can stay null.
    GatewayResponse answer = handle_list_models(GatewayState{pool(), nullptr, nullptr, nullptr});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    return answer.body;
  }
  // The ids and owners of the list, "id@owner" joined by spaces.
  std::string entries() {
    std::string body = list();
    std::string out;
    std::size_t at = 0;
    while ((at = body.find(R"({"id":")", at)) != std::string::npos) {
      // Steps over the seven characters of the opening `{"id":"`, which leaves `at` on the first
      // character of the id; the next search starts from there and finds the following entry.
      at += 7;
      const std::string id = body.substr(at, body.find('"', at) - at);
      // Twelve is the length of `"owned_by":"`. The search starts at the current id, so it finds
      // the owner of the same entry.
      const std::size_t owner = body.find(R"("owned_by":")", at) + 12;
      if (!out.empty()) out += ' ';
      out += id + "@" + body.substr(owner, body.find('"', owner) - owner);
    }
    return out;
  }
};

TEST_F(ModelListTest, PlainPinnedAndRoutedEntries) {
  EXPECT_EQ(list(), R"({"object":"list","data":[]})");
  // "Fast" is an alias here and "fast" a model id on Alpha: names are compared as bytes, so these
  // are two names with one provider each and both stay bare. Only "shared" has two providers.
  testing::add_test_provider(pool(), {"Zeta", "http://z", "k", {{"shared", {"Fast"}}, {"solo"}}});
  testing::add_test_provider(
      pool(), {"Alpha", "http://a", "k", {{"fast"}, {"shared"}, {"off", {}, false}}});
  // This provider is disabled, so its "solo" does not count and Zeta's "solo" keeps its bare
  // entry.
  testing::add_test_provider(pool(), {"Gone", "http://g", "k", {{"solo"}}, "openai", false});
  testing::add_test_provider(pool(), {"Claude", "http://c", "k", {{"twin"}}, "anthropic"});
  EXPECT_EQ(entries(),
            "Fast@Zeta alpha/shared@Alpha fast@Alpha solo@Zeta twin@Claude "
            "zeta/shared@Zeta");
  // Routing adds exactly one entry, "shared@tarsk"; the pinned entries stay, and the new one sorts
  // between "fast" and "solo".
  testing::set_auto_routing(pool(), true);
  EXPECT_EQ(entries(),
            "Fast@Zeta alpha/shared@Alpha fast@Alpha shared@tarsk solo@Zeta twin@Claude "
            "zeta/shared@Zeta");
  EXPECT_NE(list().find(R"({"id":"fast","object":"model","created":)"), std::string::npos);
}

TEST_F(ModelListTest, FailedProviderReadAnswersMessageOnly) {
  // With its table renamed, the provider read fails, which is the way into the 500 answer.
  ASSERT_TRUE(pool().acquire().value()->execute("ALTER TABLE providers RENAME TO providers_gone"));
  GatewayResponse answer = handle_list_models(GatewayState{pool(), nullptr, nullptr, nullptr});
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(answer.body.starts_with(R"({"error":{"message":"Database error: )")) << answer.body;
  EXPECT_TRUE(answer.body.ends_with(R"("}})")) << answer.body;
}

// The accepted cases show that the model may contain colons or be empty, and that "%3A" counts as
// a colon because decoding comes before the split. The refused ones show that a missing colon, an
// operation in other letter case and an unknown operation get the same 404, while bytes that are
// not UTF-8 get a 400 of their own.
TEST(GeminiModelActionTest, SplitsAtTheLastColon) {
  struct Case {
    std::string segment;
    std::string model;
    std::optional<NativeOperation> operation;  // none: refused
    int status = 0;
  } cases[] = {
      {"gemini-2.0-flash:generateContent", "gemini-2.0-flash",
       NativeOperation::GeminiGenerateContent},
      {"a:b:countTokens", "a:b", NativeOperation::GeminiCountTokens},
      {":streamGenerateContent", "", NativeOperation::GeminiStreamGenerateContent},
      {"x%3AcountTokens", "x", NativeOperation::GeminiCountTokens},
      {"gemini-pro", "", std::nullopt, 404},
      {"gemini-pro:GenerateContent", "", std::nullopt, 404},
      {"gemini-pro:embedContent", "", std::nullopt, 404},
      {"bad%FF:countTokens", "", std::nullopt, 400},
  };
  // Accepted cases leave `status` at 0 and skip the refusal checks through `continue`.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment);
    auto parsed = parse_gemini_model_action(c.segment);
    if (c.operation) {
      ASSERT_TRUE(std::holds_alternative<GeminiModelAction>(parsed));
      EXPECT_EQ(std::get<GeminiModelAction>(parsed).model, c.model);
      EXPECT_EQ(std::get<GeminiModelAction>(parsed).operation, *c.operation);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<GatewayResponse>(parsed));
    const auto& refusal = std::get<GatewayResponse>(parsed);
    EXPECT_EQ(refusal.status, c.status);
    EXPECT_EQ(
        refusal.body,
        c.status == 404
            ? R"({"error":{"message":"Unsupported Gemini native operation","type":"api_error"}})"
            : "Invalid URL: Invalid UTF-8 in `model_action`");
  }
}

}  // namespace
}  // namespace tarsk::gateway
