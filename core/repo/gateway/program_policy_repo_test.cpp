/*
 * Exercises the policy functions against a test database holding two providers with one model
 * each. The fixture's helpers save and list policies and record a failure when a call that should
 * succeed does not. Tests that expect a refusal call the repo functions directly, since the helper
 * would count the error as a test failure.
 */
#include "core/repo/gateway/program_policy_repo.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/testing/provider_fixture.hpp"

namespace tarsk::core {
namespace {

class ProgramPolicyRepoTest : public provider_testing::ProviderDbTest {
 protected:
  void SetUp() override {
    // Stops here if the base set-up fails fatally, so the inserts don't run without a database.
    ASSERT_NO_FATAL_FAILURE(ProviderDbTest::SetUp());
    insert_provider("a");
    insert_provider("b");
    // Each provider offers a different model, which lets a test pair a real provider with a real
    // model that it lacks. The quote in m"1 makes the JSON escaping visible.
    exec(
        "INSERT INTO models (provider_id, model_id, name, model_type, capabilities, enabled) "
        "VALUES ('a', 'm\"1', 'm', 'chat', '[]', 1), ('b', 'gpt', 'g', 'chat', '[]', 1)");
  }
  ProgramPolicy save(const SaveProgramPolicyInput& input) {
    auto saved = save_program_policy(pool(), input);
    // The streamed error() is evaluated only when the expectation fails, which is when the result
    // holds an error. The check is non-fatal, so an empty policy is returned for the test to go on
    // with.
    EXPECT_TRUE(saved) << saved.error().display();
    return saved ? *saved : ProgramPolicy{};
  }
  std::vector<ProgramPolicy> list() {
    auto policies = list_program_policies(pool());
    EXPECT_TRUE(policies) << policies.error().display();
    return policies ? *policies : std::vector<ProgramPolicy>{};
  }
};

// Everything but the name keeps its default, so no id needs checking.
SaveProgramPolicyInput input_named(std::string name) {
  SaveProgramPolicyInput input;
  input.program_name = std::move(name);
  return input;
}

// A space sorts before capitals and capitals before small letters, so "Zed" precedes "alpha", and
// "Cursor" and "cursor" are two separate policies.
TEST_F(ProgramPolicyRepoTest, ListsInByteOrderOfTheName) {
  EXPECT_TRUE(list().empty());
  for (const char* name : {"Zed", "alpha", "Beta", "cursor", "Cursor", " cursor"}) {
    save(input_named(name));
  }
  std::vector<std::string> names;
  for (const auto& policy : list()) names.push_back(policy.program_name);
  EXPECT_EQ(names,
            (std::vector<std::string>{" cursor", "Beta", "Cursor", "Zed", "alpha", "cursor"}));
}

TEST_F(ProgramPolicyRepoTest, ASecondSaveReplacesTheRulesAndKeepsTheStoredId) {
  SaveProgramPolicyInput first = input_named("codex");
  first.allowed_provider_ids = {"a", "b", "a"};
  first.default_provider_id = "a";
  // Empty rather than unset: it passes the id check, and the comparison with the listing below
  // shows that it is stored as an empty text.
  first.default_model_id = "";
  first.rate_limit_per_minute = 60;
  const ProgramPolicy saved = save(first);
  EXPECT_EQ(saved.allowed_provider_ids_json, R"(["a","b","a"])");
  EXPECT_EQ(saved.allowed_model_ids_json, "[]");
  EXPECT_EQ(list(), std::vector<ProgramPolicy>{saved});

  // Only the name and one model are set, so every other rule of the first save has to be gone
  // afterwards.
  SaveProgramPolicyInput second = input_named("codex");
  second.allowed_model_ids = {"m\"1"};
  const ProgramPolicy resaved = save(second);
  EXPECT_EQ(resaved.id, saved.id);  // the stored id, not a new one
  EXPECT_EQ(resaved.allowed_provider_ids_json, "[]");
  EXPECT_EQ(resaved.allowed_model_ids_json, R"(["m\"1"])");
  EXPECT_FALSE(resaved.default_provider_id);  // nulls clear
  EXPECT_FALSE(resaved.rate_limit_per_minute);
  EXPECT_EQ(list(), std::vector<ProgramPolicy>{resaved});
}

TEST_F(ProgramPolicyRepoTest, RateLimitsAreStoredAsGivenAndNarrowedOnReading) {
  for (std::int32_t limit : {0, -5, 2147483647}) {
    SaveProgramPolicyInput input = input_named("p" + std::to_string(limit));
    input.rate_limit_per_minute = limit;
    // The returned limit is the input's own, so narrowing can only show in the listing below.
    EXPECT_EQ(save(input).rate_limit_per_minute, limit);
  }
  // Written by SQL because the input's 32-bit field cannot hold 2^32 + 1; its low 32 bits are 1.
  exec("UPDATE program_policies SET rate_limit_per_minute = 4294967297 WHERE program_name = 'p0'");
  for (const auto& policy : list()) {
    if (policy.program_name == "p0") {
      EXPECT_EQ(policy.rate_limit_per_minute, 1);
    } else if (policy.program_name == "p-5") {
      EXPECT_EQ(policy.rate_limit_per_minute, -5);
    }
  }
}

TEST_F(ProgramPolicyRepoTest, IdsThatNameNothingAreRefusedBeforeAnythingIsStored) {
  // Each case gives the four id fields and the exact error text. The last two must be stored: one
  // with a default model its default provider offers, one with empty ids in every field.
  const struct {
    std::vector<std::string> providers;
    std::vector<std::string> models;
    std::optional<std::string> default_provider;
    std::optional<std::string> default_model;
    std::string error;  // empty: stored
  } cases[] = {
      {{"a", "ghost"}, {}, std::nullopt, std::nullopt, "Not found: Provider ghost"},
      {{"a"}, {}, "ghost", std::nullopt, "Not found: Provider ghost"},
      {{}, {"gpt", "ghost"}, std::nullopt, std::nullopt, "Not found: Model ghost"},
      {{}, {}, std::nullopt, "ghost", "Not found: Model ghost"},
      // The default model is one its default provider offers.
      {{}, {}, "a", "gpt", "Not found: Model a/gpt"},
      {{"a", "b"}, {"gpt", "m\"1"}, "b", "gpt", ""},
      {{"", "a"}, {""}, "", "", ""},
  };
  for (const auto& c : cases) {
    SaveProgramPolicyInput input = input_named("p");
    input.allowed_provider_ids = c.providers;
    input.allowed_model_ids = c.models;
    input.default_provider_id = c.default_provider;
    input.default_model_id = c.default_model;
    // Starts each case from an empty table, so the size or emptiness checked below comes from this
    // save alone.
    exec("DELETE FROM program_policies");
    auto saved = save_program_policy(pool(), input);
    if (c.error.empty()) {
      EXPECT_TRUE(saved) << saved.error().display();
      EXPECT_EQ(list().size(), 1u);
    } else {
      // Fatal, because reading error() below is valid only when the save failed.
      ASSERT_FALSE(saved) << c.error;
      EXPECT_EQ(saved.error().display(), c.error);
      EXPECT_TRUE(list().empty()) << c.error;
    }
  }
}

// A second delete finds no row and reports the id. Saving the same name again then inserts instead
// of updating, so the policy gets a new id.
TEST_F(ProgramPolicyRepoTest, DeleteIsFinal) {
  const ProgramPolicy saved = save(input_named("x"));
  EXPECT_TRUE(delete_program_policy(pool(), saved.id));
  auto again = delete_program_policy(pool(), saved.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Not found: ProgramPolicy " + saved.id);
  EXPECT_NE(save(input_named("x")).id, saved.id);
}

}  // namespace
}  // namespace tarsk::core
