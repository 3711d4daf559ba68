/*
 * Stores conversation rows through a database fixture, converts them to records and compares the
 * exact JSON text, error text or list that results. The fixture tests share one path: add writes a
 * row with raw SQL assignments, read loads and converts it, and json_of turns the record into
 * compact text while comparing the tree writer with the direct list writer. Loops that reuse the
 * id c1 delete the rows first, so each case sees just its own. The last test needs no database and
 * calls the target validation and writing functions directly.
 */
#include "core/entity/conversation_conversion.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/testing/conversation_test_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::core {
namespace {

using testing_support::ConversationDbTest;

class ConversationRecordTest : public ConversationDbTest {
 protected:
  Result<Conversation> read(const std::string& id) {
    auto row = entity::find_by_id<ConversationRow>(conn(), id);
    // Two things are checked: the lookup succeeded, and it found a row. Conversion errors are
    // returned instead, so that tests can inspect them.
    EXPECT_TRUE(row && *row);
    return conversation_from_model(**row);
  }
  // The tree's compact text; the text written straight (as the list
  // command writes it) must be the same bytes.
  std::string json_of(const std::string& id) {
    auto conversation = read(id);
    EXPECT_TRUE(conversation) << conversation.error().display();
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // a failed conversion leaves here before the record is dereferenced.
    if (!conversation) return "";
    std::string tree = base::json::compact(conversation_to_json(*conversation));
    EXPECT_EQ(conversation_list_json_text(std::span(&*conversation, 1)), "[" + tree + "]");
    return tree;
  }
};

// Compares whole text rather than parsed JSON, so a moved, missing or renamed key fails. Single
// columns without a value come out as null, while the id lists and the targets come out as empty
// arrays.
TEST_F(ConversationRecordTest, DefaultRowWritesEveryKeyInOrderWithNulls) {
  add("c1");
  EXPECT_EQ(json_of("c1"),
            R"({"id":"c1","title":"T c1","model_id":"m","provider_id":"p","system_prompt":null,)"
            R"("temperature":null,"max_tokens":null,"top_p":null,"frequency_penalty":null,)"
            R"("search_enabled":false,"search_provider_id":null,"thinking_budget":null,)"
            R"("thinking_level":null,"enabled_mcp_server_ids":[],"enabled_knowledge_base_ids":[],)"
            R"("enabled_memory_namespace_ids":[],"message_count":0,"is_pinned":false,)"
            R"("is_archived":false,"context_compression":false,"context_strategy_override":null,)"
            R"("context_message_limit":null,"compression_keep_last_n":null,)"
            R"("multi_model_display_mode_override":null,"multi_model_targets":[],)"
            R"("multi_model_continuation_mode":"selected","category_id":null,)"
            R"("parent_conversation_id":null,"sort_order":0,"mode":"chat","tab_pin_order":null,)"
            R"("created_at":1000,"updated_at":1000})");
}

// The inputs are chosen to show conversions. max_tokens keeps its low 32 bits, so 4294967297 (2^32
// + 1) becomes 1, while thinking_budget passes 9000000000 unchanged. Flags are true for the
// nonzero values 5, 2 and 1. The repeated "a" in the server ids survives, and a limit of 0 stays 0
// instead of turning into null. workspace_snapshot_json and research_mode are set but have no key
// in the output.
TEST_F(ConversationRecordTest, FullRowConvertsEveryColumn) {
  add("c1",
      "system_prompt = 'be brief', temperature = 0.7, max_tokens = 4294967297, top_p = 1, "
      "frequency_penalty = -0.1, search_enabled = 5, search_provider_id = 's', "
      "thinking_budget = 9000000000, thinking_level = 'high', "
      R"(enabled_mcp_server_ids = '["a","b","a"]', enabled_knowledge_base_ids = '["k"]', )"
      R"(enabled_memory_namespace_ids = '[]', message_count = 7, is_pinned = 2, is_archived = 1, )"
      "workspace_snapshot_json = '{\"x\":1}', research_mode = 1, context_compression = 1, "
      "context_strategy_override = 'raw_strict', context_message_limit = 0, "
      "compression_keep_last_n = 1000, multi_model_display_mode_override = 'side-by-side', "
      "multi_model_continuation_mode = 'per_model', category_id = 'cat', "
      "parent_conversation_id = 'root', sort_order = -2147483648, mode = 'agent', "
      "tab_pin_order = 3, created_at = 5, updated_at = 6");
  EXPECT_EQ(
      json_of("c1"),
      R"({"id":"c1","title":"T c1","model_id":"m","provider_id":"p","system_prompt":"be brief",)"
      R"("temperature":0.7,"max_tokens":1,"top_p":1.0,"frequency_penalty":-0.1,)"
      R"("search_enabled":true,"search_provider_id":"s","thinking_budget":9000000000,)"
      R"("thinking_level":"high","enabled_mcp_server_ids":["a","b","a"],)"
      R"("enabled_knowledge_base_ids":["k"],"enabled_memory_namespace_ids":[],)"
      R"("message_count":7,"is_pinned":true,"is_archived":true,"context_compression":true,)"
      R"("context_strategy_override":"raw_strict","context_message_limit":0,)"
      R"("compression_keep_last_n":1000,"multi_model_display_mode_override":"side-by-side",)"
      R"("multi_model_targets":[],"multi_model_continuation_mode":"per_model",)"
      R"("category_id":"cat","parent_conversation_id":"root","sort_order":-2147483648,)"
      R"("mode":"agent","tab_pin_order":3,"created_at":5,"updated_at":6})");
}

// Values pass through a 32-bit float and are printed with the fewest digits that give that float
// back. The float nearest 0.7 is about 0.699999988, so both 0.7 and 0.699999988079071 print as
// 0.7. Whole numbers keep a fraction, so 1 prints as 1.0.
TEST_F(ConversationRecordTest, FloatsAreWrittenInTheirShortest32BitForm) {
  const struct {
    const char* stored;
    const char* written;
  } cases[] = {
      {"0.7", "0.7"},    {"0.1", "0.1"}, {"1", "1.0"},      {"1.5", "1.5"},
      {"0.95", "0.95"},  {"2", "2.0"},   {"1e-7", "1e-07"}, {"0.699999988079071", "0.7"},
      {"1e300", "null"},  // beyond the float range: not finite, so null
  };
  for (const auto& c : cases) {
    exec("DELETE FROM conversations");
    add("c1", std::string("temperature = ") + c.stored);
    auto conversation = read("c1");
    ASSERT_TRUE(conversation);
    EXPECT_EQ(base::json::compact(conversation_to_json(*conversation)["temperature"]), c.written)
        << c.stored;
    // The closing comma makes the match exact: without it, 0.7 would also match 0.70000001.
    // max_tokens follows temperature, so the comma is there in every case.
    EXPECT_NE(json_of("c1").find(std::string("\"temperature\":") + c.written + ","),
              std::string::npos)
        << c.stored;
  }
}

// A thinking level can be absent, null or a text, and the three must stay distinct through reading
// and writing. Targets are accepted as objects or as positional arrays: a two-element array leaves
// the level absent, a null third element makes it null. The input also has surrounding spaces, an
// unknown key and keys in another order, none of which is an error.
TEST_F(ConversationRecordTest, TargetsKeepTheirThreeLevelStates) {
  add("c1",
      R"(multi_model_targets_json = '  [{"thinkingLevel":"high","extra":1,"modelId":"m1","providerId":"p1"},)"
      R"( ["p2","m2"], ["p3","m3",null], {"providerId":"p4","modelId":"m4","thinkingLevel":null},)"
      R"( {"providerId":"p5","modelId":"m5"}] ')");
  auto conversation = read("c1");
  ASSERT_TRUE(conversation) << conversation.error().display();
  (void)json_of("c1");
  const auto& t = conversation->multi_model_targets;
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].thinking_level, Tristate<std::string>(std::optional<std::string>("high")));
  EXPECT_FALSE(t[1].thinking_level.has_value());
  EXPECT_EQ(t[2].thinking_level, Tristate<std::string>(std::optional<std::string>()));
  EXPECT_EQ(t[3].thinking_level, Tristate<std::string>(std::optional<std::string>()));
  EXPECT_FALSE(t[4].thinking_level.has_value());
  // Whichever form was read, the output is objects with providerId first, and the unknown key is
  // gone.
  EXPECT_EQ(base::json::compact(conversation_to_json(*conversation)["multi_model_targets"]),
            R"([{"providerId":"p1","modelId":"m1","thinkingLevel":"high"},)"
            R"({"providerId":"p2","modelId":"m2"},)"
            R"({"providerId":"p3","modelId":"m3","thinkingLevel":null},)"
            R"({"providerId":"p4","modelId":"m4","thinkingLevel":null},)"
            R"({"providerId":"p5","modelId":"m5"}])");
  // The stored form is the same compact array.
  auto stored = serialize_multi_model_targets(t);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored,
            base::json::compact(conversation_to_json(*conversation)["multi_model_targets"]));
}

// Error texts are compared in full. An empty text is not treated as null: '' is refused for the
// strategy, whereas a null there is valid. Two targets with the same provider and model are
// duplicates even when their levels differ, as low and high do here.
TEST_F(ConversationRecordTest, BadStoredValuesAreRefusedInCheckOrder) {
  // This prefix belongs to text that cannot be read as a list of targets. Lists that can be read
  // but break a rule, such as a blank provider or a repeated pair, report the rule without it.
  const std::string targets =
      "Validation error: Invalid multi_model_targets_json in the conversations table: ";
  const std::string corrupted =
      "Database error: conversation preference JSON is invalid; database contents are corrupted";
  const struct {
    std::string assignments;
    std::string error;
  } cases[] = {
      {"context_strategy_override = 'Smart_Summary'",
       "Validation error: unsupported context strategy: Smart_Summary"},
      {"context_strategy_override = ''", "Validation error: unsupported context strategy: "},
      {"context_message_limit = -5",
       "Validation error: Invalid negative context_message_limit value in the conversations table: "
       "-5"},
      {"compression_keep_last_n = -1",
       "Validation error: Invalid negative compression_keep_last_n value in the conversations "
       "table: -1"},
      {"multi_model_display_mode_override = 'side_by_side'",
       "Validation error: unsupported multi-model display mode: side_by_side"},
      {"multi_model_targets_json = ''", targets + "parse error at line 1, column 1: syntax error "
                                                  "while parsing value - unexpected end of input; "
                                                  "expected '[', '{', or a literal"},
      {"multi_model_targets_json = 'null'", targets + "invalid type: null, expected a sequence"},
      {R"(multi_model_targets_json = '[{"providerId":"p"}]')", targets + "missing field `modelId`"},
      {R"(multi_model_targets_json = '[{"providerId":"p","modelId":"m","modelId":"n"}]')",
       targets + "duplicate field `modelId`"},
      {R"(multi_model_targets_json = '[["p"]]')",
       targets + "invalid length 1, expected struct MultiModelTarget with 3 elements"},
      {R"(multi_model_targets_json = '[{"providerId":" ","modelId":"m"}]')",
       "Validation error: multi_model_targets entries require providerId and modelId"},
      {R"(multi_model_targets_json = '[["p","m","low"],["p","m","high"]]')",
       "Validation error: multi_model_targets must not contain duplicate provider/model pairs"},
      {"multi_model_continuation_mode = ''",
       "Validation error: unsupported multi-model continuation mode: "},
      {"multi_model_continuation_mode = 'Selected'",
       "Validation error: unsupported multi-model continuation mode: Selected"},
      {"enabled_mcp_server_ids = '{'", corrupted},
      {"enabled_knowledge_base_ids = '[1]'", corrupted},
      {"enabled_memory_namespace_ids = 'null'", corrupted},
      // The first failing check decides.
      {"context_message_limit = -1, context_strategy_override = 'x'",
       "Validation error: unsupported context strategy: x"},
      {"multi_model_continuation_mode = 'x', enabled_mcp_server_ids = '{'",
       "Validation error: unsupported multi-model continuation mode: x"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM conversations");
    add("c1", c.assignments);
    auto conversation = read("c1");
    ASSERT_FALSE(conversation) << c.assignments;
    EXPECT_EQ(conversation.error().display(), c.error) << c.assignments;
  }
}

TEST_F(ConversationRecordTest, OneBadRowDoesNotHideTheOthersFromTheLists) {
  // Capture has to start before the lists are read, since the warnings are logged during those
  // calls.
  tarsk::testing::LogCapture log;
  add("old", "updated_at = 10");
  add("bad", "updated_at = 20, context_message_limit = -1");
  add("pinned", "updated_at = 5, is_pinned = 1");
  add("archived", "is_archived = 3");
  add("archived-bad", "is_archived = 1, enabled_mcp_server_ids = 'x'");

  auto listed = list_conversations(conn());
  auto archived = list_archived_conversations(conn());
  std::vector<std::string> warnings;
  for (const auto& line : log.lines())
    if (line.level == base::log::Level::Warn) warnings.push_back(line.message);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_TRUE(archived) << archived.error().display();
  std::vector<std::string> ids;
  for (const auto& c : *listed) ids.push_back(c.id);
  // pinned comes first although its updated_at of 5 is lower than the 10 of old, so pinning
  // outranks recency.
  EXPECT_EQ(ids, (std::vector<std::string>{"pinned", "old"}));
  // An is_archived of 3 counts as archived, so that row is in this list and absent from the other.
  ASSERT_EQ(archived->size(), 1u);
  EXPECT_EQ(archived->front().id, "archived");
  // One warning per skipped row, in the order of the two calls: bad comes from the first list,
  // archived-bad from the second.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "skipping unreadable conversation bad: Validation error: Invalid negative "
                "context_message_limit value in the conversations table: -1",
                "skipping unreadable conversation archived-bad: Database error: conversation "
                "preference JSON is invalid; database contents are corrupted"}));
  // Reading the bad one on its own still reports why.
  auto bad = get_conversation(conn(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Validation);
}

TEST(MultiModelTargets, ValidationAndWriting) {
  using T = MultiModelTarget;
  const std::optional<std::string> none;
  EXPECT_TRUE(validate_multi_model_targets({}));
  // Ids are compared as given: "p" and " p" differ; "a:b"+"c" and "a"+"b:c" collide.
  EXPECT_TRUE(validate_multi_model_targets({T{"p", "m", {}}, T{" p", "m", {}}}));
  // Both pairs give a:b:c when joined with a colon, which is why they count as the same pair.
  auto collide = validate_multi_model_targets({T{"a:b", "c", {}}, T{"a", "b:c", {}}});
  ASSERT_FALSE(collide);
  EXPECT_EQ(collide.error().message(),
            "multi_model_targets must not contain duplicate provider/model pairs");
  // Entries are checked in order; the first bad one decides.
  const struct {
    // In the first case the blank model id at index 1 is met before the repeat at index 2; in the
    // second the repeat at index 1 comes before the blank. U+3000 is the ideographic space, so
    // blank covers more than ASCII spaces.
    std::vector<T> targets;
    const char* error;
  } cases[] = {
      {{T{"p", "m", {}}, T{"q", " ", {}}, T{"p", "m", {}}},
       "multi_model_targets entries require providerId and modelId"},
      {{T{"p", "m", {}}, T{"p", "m", {}}, T{"q", "\u3000", {}}},
       "multi_model_targets must not contain duplicate provider/model pairs"},
  };
  for (const auto& c : cases) {
    auto refused = serialize_multi_model_targets(c.targets);
    ASSERT_FALSE(refused);
    // message() is the bare text; display(), used in the row tests, puts "Validation error: " in
    // front.
    EXPECT_EQ(refused.error().message(), c.error);
  }

  EXPECT_EQ(write_multi_model_target(T{"p", "m", {}}), R"({"providerId":"p","modelId":"m"})");
  EXPECT_EQ(write_multi_model_target(T{"p", "m", Tristate<std::string>(none)}),
            R"({"providerId":"p","modelId":"m","thinkingLevel":null})");
  EXPECT_EQ(serialize_multi_model_targets({}).value(), "[]");
  EXPECT_EQ(encode_preference_json({}), "[]");
  // The quote inside the second id must come out escaped, or the text would not be valid JSON.
  EXPECT_EQ(encode_preference_json({"a", "b\"c"}), R"(["a","b\"c"])");
}

}  // namespace
}  // namespace tarsk::core
