/*
 * Drives the conversation update end to end: JSON text goes through the reader, the resulting
 * input through the update function, and the stored columns are then read back as text and
 * compared. Most tests are tables of cases handed to one runner, which rebuilds the rows for each
 * case, updates the conversation "c1", and on a refusal also compares the table with a snapshot
 * taken beforehand. The tests that need the returned record or a settings row call the update
 * helper directly. The last test exercises the reader alone, without a database.
 */
#include "core/repo/conversation/conversation_update.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/time.hpp"
#include "core/testing/conversation_test_fixture.hpp"

namespace tarsk::core {
namespace {

using testing_support::ConversationDbTest;

// One expected column after the update. Comparing text lets a single table cover numbers, JSON and
// strings, and keeps a cleared column ("NULL") apart from one that holds the empty text ("").
struct Check {
  std::string id;
  std::string column;
  std::string value;  // as text, "NULL" for NULL
};

// One row of a test table. The conversation "c1" is the one updated; the other rows are there to
// give it neighbours, parents or children. A case without "c1" among its rows tests the missing
// conversation.
struct UpdateCase {
  const char* name;
  // The second text is a list of SQL assignments such as "sort_order = 4, tab_pin_order = 2"; an
  // empty one leaves the row as the fixture creates it. String values need their own single
  // quotes.
  std::vector<std::pair<std::string, std::string>> rows;  // id, assignments
  std::string input;                                      // JSON object for "c1"
  std::string error;                                      // display text, empty on success
  std::vector<Check> checks;
};

// Adds the two steps the tables share to the database fixture: running one JSON update and running
// a whole list of cases.
class ConversationUpdateTest : public ConversationDbTest {
 protected:
  // Goes through the same reader as the command, so a case can tell a missing key from an explicit
  // null, which a hand-built input would blur. The input must be readable; reader errors have
  // their own test below. The message after the check is evaluated only when the check fails, so a
  // good input's error is not touched.
  Result<Conversation> update(const std::string& id, const std::string& input_json) {
    auto parsed = base::json::parse(input_json);
    EXPECT_TRUE(parsed) << input_json;
    auto input = read_update_conversation_input(*parsed);
    EXPECT_TRUE(input) << input.error().message;
    return apply_conversation_update(pool(), id, *input);
  }

  // Runs the cases in order against one database. A fatal check ends this function and with it the
  // remaining cases, while a wrong column is reported and the loop goes on.
  void run(const std::vector<UpdateCase>& cases) {
    for (const auto& c : cases) {
      // All cases fail on the same source lines, so the trace is what tells which one it was.
      SCOPED_TRACE(c.name);
      // Each case starts from empty tables, so none depends on what an earlier one stored. The
      // settings go too, which means every case in a table sees the default context strategy.
      exec("DELETE FROM conversations; DELETE FROM conversation_categories; DELETE FROM settings");
      // Comes before the rows because their assignments may refer to the category 'k'.
      add_category("k");
      for (const auto& [id, assignments] : c.rows) add(id, assignments);
      // The snapshot covers every conversation, not just "c1", because an update may touch its
      // neighbours. The inner ordering by id makes the joined text comparable between the two
      // reads.
      const std::string before = value(
          "SELECT group_concat(id || '|' || title || '|' || sort_order || '|' || "
          "updated_at, ';') FROM (SELECT * FROM conversations ORDER BY id)");
      auto result = update("c1", c.input);
      if (c.error.empty()) {
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->id, "c1");
      } else {
        ASSERT_FALSE(result);
        // The display text includes the kind of the error, such as "Validation error: " or "Not
        // found: ", so the kind is checked along with the message.
        EXPECT_EQ(result.error().display(), c.error);
        EXPECT_EQ(
            value(
                "SELECT group_concat(id || '|' || title || '|' || sort_order || '|' || updated_at, "
                "';') FROM (SELECT * FROM conversations ORDER BY id)"),
            before)
            << "a failed update wrote something";
      }
      // Runs after a refusal as well. The snapshot holds only four columns, so a case that must
      // prove another one untouched lists it here, as the duplicate targets case does with
      // multi_model_targets_json.
      for (const auto& check : c.checks)
        EXPECT_EQ(field(check.id, check.column), check.value) << check.column;
    }
  }
};

// Shows how absent, null and a value act on both sorts of field, and which values are taken as
// they come and which are refused.
TEST_F(ConversationUpdateTest, TwoAndThreeStateFields) {
  // Gives each of these columns a value first, since leaving a column that is already NULL could
  // not be told from clearing it.
  const std::string all_set =
      "system_prompt = 'sp', temperature = 0.5, max_tokens = 10, top_p = 0.5, frequency_penalty = "
      "0.5, "
      "search_enabled = 1, search_provider_id = 's', thinking_budget = 5, thinking_level = 'low', "
      "category_id = 'k', mode = 'agent'";
  // Null leaves system_prompt at 'sp' because it is a two-state field; its way to clear is the
  // empty text, while a single blank is stored. The empty thinking_level is different: it stays as
  // empty text, since null is there to clear it. Nothing is tidied on the way in: " t " keeps its
  // blanks, a repeated server id stays twice and a thinking_budget of -3 passes. Targets may come
  // as arrays or objects and are stored as objects; ["p","m","a"] and ["p","m","b"] count as
  // duplicates because the level is not part of the comparison.
  run({
      {"every field absent leaves the columns and stamps updated_at",
       {{"c1", all_set}},
       "{}",
       "",
       {{"c1", "title", "T c1"},
        {"c1", "system_prompt", "sp"},
        {"c1", "temperature", "0.5"},
        {"c1", "thinking_level", "low"},
        {"c1", "mode", "agent"},
        {"c1", "category_id", "k"}}},
      {"null leaves a two-state field and clears a three-state one",
       {{"c1", all_set}},
       R"({"title":null,"system_prompt":null,"search_enabled":null,"mode":null,"temperature":null,)"
       R"("max_tokens":null,"top_p":null,"frequency_penalty":null,"search_provider_id":null,)"
       R"("thinking_budget":null,"thinking_level":null,"category_id":null})",
       "",
       {{"c1", "title", "T c1"},
        {"c1", "system_prompt", "sp"},
        {"c1", "search_enabled", "1"},
        {"c1", "mode", "agent"},
        {"c1", "temperature", "NULL"},
        {"c1", "max_tokens", "NULL"},
        {"c1", "top_p", "NULL"},
        {"c1", "frequency_penalty", "NULL"},
        {"c1", "search_provider_id", "NULL"},
        {"c1", "thinking_budget", "NULL"},
        {"c1", "thinking_level", "NULL"},
        {"c1", "category_id", "NULL"}}},
      {"values are stored as given",
       {{"c1", ""}},
       R"({"title":" t ","provider_id":"p2","model_id":"m2","mode":"x","temperature":0.7,)"
       R"("max_tokens":4294967295,"thinking_budget":-3,"search_enabled":true,"thinking_level":"",)"
       R"("enabled_mcp_server_ids":["a","a"],"enabled_knowledge_base_ids":[],)"
       R"("enabled_memory_namespace_ids":["n\"1"],"multi_model_display_mode_override":"stacked",)"
       R"("multi_model_continuation_mode":"per_model"})",
       "",
       {{"c1", "title", " t "},
        {"c1", "provider_id", "p2"},
        {"c1", "model_id", "m2"},
        {"c1", "mode", "x"},
        {"c1", "temperature", "0.7"},
        {"c1", "max_tokens", "4294967295"},
        {"c1", "thinking_budget", "-3"},
        {"c1", "search_enabled", "1"},
        {"c1", "thinking_level", ""},
        {"c1", "enabled_mcp_server_ids", R"(["a","a"])"},
        {"c1", "enabled_knowledge_base_ids", "[]"},
        {"c1", "enabled_memory_namespace_ids", R"(["n\"1"])"},
        {"c1", "multi_model_display_mode_override", "stacked"},
        {"c1", "multi_model_continuation_mode", "per_model"}}},
      {"an empty system prompt clears",
       {{"c1", "system_prompt = 'sp'"}},
       R"({"system_prompt":""})",
       "",
       {{"c1", "system_prompt", "NULL"}}},
      {"a blank system prompt is stored",
       {{"c1", ""}},
       R"({"system_prompt":" "})",
       "",
       {{"c1", "system_prompt", " "}}},
      {"multi-model targets keep the level's three states",
       {{"c1", ""}},
       R"({"multi_model_targets":[["p","m"],{"providerId":"q","modelId":"m","thinkingLevel":null},)"
       R"({"modelId":"m","providerId":"r","thinkingLevel":"high"}]})",
       "",
       {{"c1", "multi_model_targets_json",
         R"([{"providerId":"p","modelId":"m"},{"providerId":"q","modelId":"m","thinkingLevel":null},)"
         R"({"providerId":"r","modelId":"m","thinkingLevel":"high"}])"}}},
      {"an empty target list stores []",
       {{"c1", R"(multi_model_targets_json = '[["p","m"]]')"}},
       R"({"multi_model_targets":[]})",
       "",
       {{"c1", "multi_model_targets_json", "[]"}}},
      {"duplicate targets are refused",
       {{"c1", ""}},
       R"({"title":"new","multi_model_targets":[["p","m","a"],["p","m","b"]]})",
       "Validation error: multi_model_targets must not contain duplicate provider/model pairs",
       {{"c1", "multi_model_targets_json", "[]"}}},
      {"a target without a model is refused",
       {{"c1", ""}},
       R"({"multi_model_targets":[["p",""]]})",
       "Validation error: multi_model_targets entries require providerId and modelId",
       {}},
  });
}

// Checks both ends of each limit: the maximum and zero are stored, one past the maximum and a
// negative value are refused, and null clears without a range check.
TEST_F(ConversationUpdateTest, LimitsAtTheirBounds) {
  // The refused values fit the signed 64-bit integers the reader accepts, so it is the update's
  // own range check that answers, naming the column and its bounds. For max_tokens the value
  // 4294967296 is the first that needs a 33rd bit and would come back as 0 from 32 bits; the case
  // starts with 5 stored to show that the old value survives the refusal.
  run({
      {"limit at its maximum",
       {{"c1", ""}},
       R"({"context_message_limit":2147483647})",
       "",
       {{"c1", "context_message_limit", "2147483647"}}},
      {"limit one past",
       {{"c1", ""}},
       R"({"context_message_limit":2147483648})",
       "Validation error: context_message_limit must be an integer between 0 and 2147483647",
       {}},
      {"negative limit",
       {{"c1", ""}},
       R"({"context_message_limit":-1})",
       "Validation error: context_message_limit must be an integer between 0 and 2147483647",
       {}},
      {"limit cleared",
       {{"c1", "context_message_limit = 4"}},
       R"({"context_message_limit":null})",
       "",
       {{"c1", "context_message_limit", "NULL"}}},
      {"keep-last-n at its maximum",
       {{"c1", ""}},
       R"({"compression_keep_last_n":1000})",
       "",
       {{"c1", "compression_keep_last_n", "1000"}}},
      {"keep-last-n one past",
       {{"c1", ""}},
       R"({"compression_keep_last_n":1001})",
       "Validation error: compression_keep_last_n must be an integer between 0 and 1000",
       {}},
      {"keep-last-n zero and cleared limit",
       {{"c1", "context_message_limit = 3"}},
       R"({"compression_keep_last_n":0,"context_message_limit":null})",
       "",
       {{"c1", "compression_keep_last_n", "0"}, {"c1", "context_message_limit", "NULL"}}},
      // max_tokens is an unsigned 32-bit value in the record: larger values
      // would silently wrap on every read.
      {"max_tokens at its maximum",
       {{"c1", ""}},
       R"({"max_tokens":4294967295})",
       "",
       {{"c1", "max_tokens", "4294967295"}}},
      {"max_tokens one past",
       {{"c1", "max_tokens = 5"}},
       R"({"max_tokens":4294967296})",
       "Validation error: max_tokens must be an integer between 0 and 4294967295",
       {{"c1", "max_tokens", "5"}}},
      {"negative max_tokens",
       {{"c1", ""}},
       R"({"max_tokens":-1})",
       "Validation error: max_tokens must be an integer between 0 and 4294967295",
       {}},
      {"max_tokens zero", {{"c1", ""}}, R"({"max_tokens":0})", "", {{"c1", "max_tokens", "0"}}},
  });
}

// Keeps context_compression equal to "the strategy in force is smart_summary", whichever of the
// two fields the input names.
TEST_F(ConversationUpdateTest, ContextStrategyAndCompressionStayInStep) {
  // The two possible states of the derived switch, shared by the cases below.
  const Check off{"c1", "context_compression", "0"};
  const Check on{"c1", "context_compression", "1"};
  // Works in both directions. A strategy sets the switch: smart_summary gives 1, raw_strict and
  // raw_truncate give 0. The switch alone picks a strategy: true stores smart_summary, false
  // stores raw_truncate. With both given, raw_truncate plus true ends at 0, because the strategy
  // is looked at first. A null context_compression is a missing one, so the row keeps 1 with no
  // strategy stored; it does not trigger the derivation.
  run({
      {"raw_strict turns summarising off",
       {{"c1", "context_compression = 1, context_strategy_override = 'smart_summary'"}},
       R"({"context_strategy_override":"raw_strict"})",
       "",
       {off, {"c1", "context_strategy_override", "raw_strict"}}},
      {"smart_summary turns it on",
       {{"c1", ""}},
       R"({"context_strategy_override":"smart_summary"})",
       "",
       {on, {"c1", "context_strategy_override", "smart_summary"}}},
      {"cleared with the default raw_truncate (no settings row)",
       {{"c1", "context_compression = 1, context_strategy_override = 'smart_summary'"}},
       R"({"context_strategy_override":null})",
       "",
       {off, {"c1", "context_strategy_override", "NULL"}}},
      {"compression alone true picks smart_summary",
       {{"c1", ""}},
       R"({"context_compression":true})",
       "",
       {on, {"c1", "context_strategy_override", "smart_summary"}}},
      {"compression alone false picks raw_truncate",
       {{"c1", "context_compression = 1"}},
       R"({"context_compression":false})",
       "",
       {off, {"c1", "context_strategy_override", "raw_truncate"}}},
      {"the strategy wins over compression",
       {{"c1", ""}},
       R"({"context_strategy_override":"raw_truncate","context_compression":true})",
       "",
       {off, {"c1", "context_strategy_override", "raw_truncate"}}},
      {"compression null is absent",
       {{"c1", "context_compression = 1"}},
       R"({"context_compression":null})",
       "",
       {on, {"c1", "context_strategy_override", "NULL"}}},
  });

  // Cleared with the settings' default smart_summary: summarising on.
  exec("DELETE FROM conversations");
  // The last case of the table left a "c1" behind, which is why the table is emptied before this
  // one is added. It starts with a strategy so that null has something to clear.
  add("c1", "context_strategy_override = 'raw_strict'");
  // Has to follow the table run, which deletes the settings before each case.
  exec("INSERT INTO settings (key, value) VALUES ('default_context_strategy', 'smart_summary')");
  auto cleared = update("c1", R"({"context_strategy_override":null})");
  ASSERT_TRUE(cleared) << cleared.error().display();
  // The switch follows the default taken from the settings, but the default itself is not copied
  // into the row: the override stays empty, as the next check shows.
  EXPECT_TRUE(cleared->context_compression);
  EXPECT_EQ(cleared->context_strategy_override, std::nullopt);

  // Settings that cannot be read fail the update only when they are needed.
  exec("UPDATE settings SET value = 'bogus' WHERE key = 'default_context_strategy'");
  // The settings value is already unreadable here. A title change still succeeds because it never
  // needs the default strategy.
  EXPECT_TRUE(update("c1", R"({"title":"fine"})"));
  auto unreadable = update("c1", R"({"context_strategy_override":null})");
  ASSERT_FALSE(unreadable);
  // Only the beginning is compared, as the rest of the message depends on how the settings reader
  // words its complaint.
  EXPECT_TRUE(unreadable.error().display().starts_with(
      "Validation error: Invalid stored application settings: "))
      << unreadable.error().display();
}

// A conversation that enters another container gets the smallest sort_order there minus one, so
// smaller numbers are nearer the top. The cases also show which changes must not move it.
TEST_F(ConversationUpdateTest, PinArchiveCategoryAndParentMoveTheConversation) {
  // "c1" is not pinned and sits among other unpinned rows, with a pinned "p" at 7 as the only
  // member of the pinned container. The tab pin is set so that archiving has something to clear.
  const std::vector<std::pair<std::string, std::string>> unpinned = {
      {"c1", "sort_order = 4, tab_pin_order = 2"},
      {"u", "sort_order = 3"},
      {"p", "is_pinned = 1, sort_order = 7"}};
  // Pinning puts "c1" at 7 - 1 = 6, although its unpinned neighbour is at 3. Within a category
  // pinned and unpinned rows share one order: pinning there leaves 4 alone, and joining a category
  // whose only row is pinned at 10 gives 9. Unarchiving next to 3 gives 2, and leaving a category
  // for a list that starts at -3 gives -4. Archiving and becoming a child keep the old position.
  // The tab pin rule looks at the resulting row, so even a title change clears it on an archived
  // conversation. An unknown category also holds back the new title.
  run({
      {"pinning moves to the top of the pinned container",
       unpinned,
       R"({"is_pinned":true})",
       "",
       {{"c1", "is_pinned", "1"}, {"c1", "sort_order", "6"}, {"p", "sort_order", "7"}}},
      {"pinning inside a category does not move",
       {{"c1", "category_id = 'k', sort_order = 4"}, {"u", "category_id = 'k', sort_order = 1"}},
       R"({"is_pinned":true})",
       "",
       {{"c1", "is_pinned", "1"}, {"c1", "sort_order", "4"}}},
      {"archiving clears the tab pin and keeps the position",
       unpinned,
       R"({"is_archived":true})",
       "",
       {{"c1", "is_archived", "1"}, {"c1", "tab_pin_order", "NULL"}, {"c1", "sort_order", "4"}}},
      {"an archived conversation with a stale tab pin loses it",
       {{"c1", "is_archived = 1, tab_pin_order = 2"}},
       R"({"title":"x"})",
       "",
       {{"c1", "tab_pin_order", "NULL"}}},
      {"unarchiving returns to the top",
       {{"c1", "is_archived = 1, sort_order = 9"}, {"u", "sort_order = 3"}},
       R"({"is_archived":false})",
       "",
       {{"c1", "is_archived", "0"}, {"c1", "sort_order", "2"}}},
      {"moving into a category goes to its top",
       {{"c1", "sort_order = -50"}, {"i", "category_id = 'k', is_pinned = 1, sort_order = 10"}},
       R"({"category_id":"k"})",
       "",
       {{"c1", "category_id", "k"}, {"c1", "sort_order", "9"}}},
      {"a category that does not exist changes nothing",
       {{"c1", "sort_order = 4"}},
       R"({"category_id":"nope","title":"new"})",
       "Not found: ConversationCategory nope",
       {{"c1", "category_id", "NULL"}}},
      {"leaving a category goes to the top of the uncategorised one",
       {{"c1", "category_id = 'k', sort_order = 0"}, {"u", "sort_order = -3"}},
       R"({"category_id":null})",
       "",
       {{"c1", "category_id", "NULL"}, {"c1", "sort_order", "-4"}}},
      {"becoming a child does not reposition",
       {{"c1", "sort_order = 4"}, {"root", "sort_order = 8"}},
       R"({"parent_conversation_id":"root"})",
       "",
       {{"c1", "parent_conversation_id", "root"},
        {"c1", "sort_order", "4"},
        {"root", "sort_order", "8"}}},
      {"a child made root joins the top",
       {{"c1", "parent_conversation_id = 'root', sort_order = 0"}, {"root", "sort_order = 8"}},
       R"({"parent_conversation_id":null})",
       "",
       {{"c1", "parent_conversation_id", "NULL"}, {"c1", "sort_order", "7"}}},
  });
}

// A conversation placed under itself or under one of its own descendants would form a cycle with
// no root above it, so such parents are refused before anything is written.
TEST_F(ConversationUpdateTest, RefusesParentsThatWouldHideTheConversation) {
  // A chain of three, c1 over child over grandchild, and beside it two rows that already name each
  // other as parent.
  const std::vector<std::pair<std::string, std::string>> tree = {
      {"c1", ""},
      {"child", "parent_conversation_id = 'c1'"},
      {"grandchild", "parent_conversation_id = 'child'"},
      {"loop-a", "parent_conversation_id = 'loop-b'"},
      {"loop-b", "parent_conversation_id = 'loop-a'"}};
  // The grandchild reaches "c1" only through child, so a look at direct children would not be
  // enough. From loop-a the parents lead to loop-b and back without meeting "c1": the parent is
  // accepted, and a search that follows those links has to stop at a conversation it has already
  // seen.
  run({
      {"itself",
       tree,
       R"({"parent_conversation_id":"c1"})",
       "Validation error: parent_conversation_id must not be the conversation itself",
       {{"c1", "parent_conversation_id", "NULL"}}},
      {"a grandchild",
       tree,
       R"({"parent_conversation_id":"grandchild"})",
       "Validation error: parent_conversation_id must not be a descendant of the conversation",
       {}},
      {"a missing conversation",
       tree,
       R"({"parent_conversation_id":"gone","title":"x"})",
       "Validation error: parent conversation gone does not exist",
       {}},
      {"an existing cycle elsewhere is walked once",
       tree,
       R"({"parent_conversation_id":"loop-a"})",
       "",
       {{"c1", "parent_conversation_id", "loop-a"}}},
      {"an unrelated root", tree, R"({"parent_conversation_id":"loop-b"})", "", {}},
  });
}

// A row whose stored preference cannot be converted refuses updates, except one that overwrites
// the very column at fault. That exception is what lets a damaged row be mended through the
// ordinary update.
TEST_F(ConversationUpdateTest, BadStoredPreferenceBlocksUpdatesUnlessTheyRewriteIt) {
  // Setting only context_compression also mends a bad strategy, because it writes that column as
  // well. Each bad column needs its own overwrite: with a limit of -1 and a display mode of
  // 'tabs', sending a new display mode still fails on the limit, and 'tabs' stays because nothing
  // is written. Clearing with null counts as an overwrite, as the -2 case shows. An empty input
  // for a missing conversation is still NotFound, not a success without effect.
  run({
      {"a bad strategy blocks an unrelated change",
       {{"c1", "context_strategy_override = 'bogus'"}},
       R"({"title":"x"})",
       "Validation error: unsupported context strategy: bogus",
       {}},
      {"rewriting the strategy repairs the row",
       {{"c1", "context_strategy_override = 'bogus'"}},
       R"({"context_strategy_override":"raw_strict","title":"x"})",
       "",
       {{"c1", "context_strategy_override", "raw_strict"}, {"c1", "title", "x"}}},
      {"setting compression rewrites the strategy too",
       {{"c1", "context_strategy_override = 'bogus'"}},
       R"({"context_compression":true})",
       "",
       {{"c1", "context_strategy_override", "smart_summary"}}},
      {"a corrupted list is repaired by writing it",
       {{"c1", "enabled_mcp_server_ids = 'oops'"}},
       R"({"enabled_mcp_server_ids":["a"]})",
       "",
       {{"c1", "enabled_mcp_server_ids", R"(["a"])"}}},
      {"a negative limit is repaired by clearing it",
       {{"c1", "compression_keep_last_n = -2"}},
       R"({"compression_keep_last_n":null})",
       "",
       {{"c1", "compression_keep_last_n", "NULL"}}},
      {"rewriting another column leaves the bad one failing",
       {{"c1", "context_message_limit = -1, multi_model_display_mode_override = 'tabs'"}},
       R"({"multi_model_display_mode_override":"stacked"})",
       "Validation error: Invalid negative context_message_limit value in the conversations table: "
       "-1",
       {{"c1", "multi_model_display_mode_override", "tabs"}}},
      {"a bad targets text is replaced",
       {{"c1", "multi_model_targets_json = ''"}},
       R"({"multi_model_targets":[["p","m"]]})",
       "",
       {{"c1", "multi_model_targets_json", R"([{"providerId":"p","modelId":"m"}])"}}},
      {"a missing conversation", {{"c2", ""}}, "{}", "Not found: Conversation c1", {}},
  });
}

// Looks at the returned record instead of the columns: it must carry the new time stamp and the
// values just written.
TEST_F(ConversationUpdateTest, ReturnsTheStoredRecord) {
  // A time stamp far in the past, so that an update which failed to renew it would be noticed.
  add("c1", "updated_at = 1");
  // Taken before the update and in whole seconds. The stamp can fall in the same second, hence the
  // comparison with "greater or equal".
  const auto before = base::time::now_unix_seconds();
  auto updated = update("c1", R"({"temperature":0.7,"top_p":null})");
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_GE(updated->updated_at, before);
  // The input is read as a double but the record keeps a float, so the literal needs its f suffix;
  // the double 0.7 would compare unequal.
  EXPECT_EQ(updated->temperature, 0.7f);
  auto json = conversation_to_json(*updated);
  // Widening the float to a double would print about 0.699999988. The JSON has to show the short
  // form the user typed.
  EXPECT_EQ(base::json::compact(json["temperature"]), "0.7");
  EXPECT_EQ(base::json::compact(json["top_p"]), "null");
}

// Needs no database: the reader turns JSON into an input, and its exact messages are part of what
// is checked.
TEST(UpdateConversationInputReader, StatesAndErrors) {
  auto read = [](std::string_view text) {
    auto parsed = base::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return read_update_conversation_input(*parsed);
  };
  auto empty = read(R"({"unknown":{"deep":[1]}})");
  ASSERT_TRUE(empty);
  // The defaulted comparison covers all fields, so an unknown key, even a nested one, must leave
  // every one of them absent.
  EXPECT_EQ(*empty, UpdateConversationInput{});

  // The max_tokens value is above the limit the update enforces. The reader takes it anyway, since
  // it checks only the type; a whole number is likewise accepted where a double is wanted.
  auto mixed =
      read(R"({"title":null,"thinking_level":null,"category_id":"k","max_tokens":9000000000,)"
           R"("temperature":1,"multi_model_display_mode_override":"side-by-side"})");
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_FALSE(mixed->title.has_value());
  // The expected value is a present outer state around an empty optional, meaning "clear". The
  // missing search_provider_id further down has no outer state at all, meaning "leave".
  EXPECT_EQ(mixed->thinking_level, Tristate<std::string>(std::optional<std::string>()));
  EXPECT_EQ(mixed->category_id, Tristate<std::string>(std::optional<std::string>("k")));
  EXPECT_EQ(mixed->max_tokens, Tristate<std::int64_t>(std::optional<std::int64_t>(9000000000)));
  EXPECT_EQ(mixed->temperature, Tristate<double>(std::optional<double>(1.0)));
  EXPECT_EQ(mixed->multi_model_display_mode_override,
            Tristate<MultiModelDisplayMode>(std::optional(MultiModelDisplayMode::side_by_side)));
  EXPECT_FALSE(mixed->search_provider_id.has_value());

  // The array form: every field by its position, null clearing a clearable
  // one as in the object form.
  auto positional =
      read(R"(["t","p","m",true,null,"",null,null,0.5,null,null,null,null,null,["s"],null,null,)"
           R"(null,"raw_strict",null,3,null,null,null,null,"parent","chat"])");
  ASSERT_TRUE(positional) << positional.error().message;
  // Lists only what the array sets. The nulls at two-state positions, such as the fifth
  // (is_archived) and the eleventh (search_enabled), leave their fields absent and so do not
  // appear here. A new field in the struct shifts the positions after it and changes the length of
  // 27.
  UpdateConversationInput expected;
  expected.title = "t";
  expected.provider_id = "p";
  expected.model_id = "m";
  expected.is_pinned = true;
  // The reader keeps the empty text as a value; turning it into a cleared column is the update's
  // work.
  expected.system_prompt = "";
  // Filling only the outer state yields "present but null", which is how a null at a three-state
  // position reads.
  expected.temperature.emplace();
  expected.max_tokens.emplace();
  expected.top_p = Tristate<double>(std::optional<double>(0.5));
  expected.frequency_penalty.emplace();
  expected.search_provider_id.emplace();
  expected.thinking_budget.emplace();
  expected.thinking_level.emplace();
  expected.enabled_mcp_server_ids = std::vector<std::string>{"s"};
  expected.context_strategy_override =
      Tristate<ContextStrategy>(std::optional(ContextStrategy::raw_strict));
  expected.context_message_limit.emplace();
  expected.compression_keep_last_n = Tristate<std::int64_t>(std::optional<std::int64_t>(3));
  expected.multi_model_display_mode_override.emplace();
  expected.category_id.emplace();
  expected.parent_conversation_id = Tristate<std::string>(std::optional<std::string>("parent"));
  expected.mode = "chat";
  EXPECT_EQ(*positional, expected);

  // Names are matched exactly, so "Raw_Strict" is refused, and 1.5 is not rounded to an integer.
  // Too few and too many array elements have different messages. The last array has the right
  // length but a 1 in fourth place, where is_pinned wants a boolean, so types are checked by
  // position too.
  const struct {
    const char* input;
    const char* error;
  } errors[] = {
      {R"({"is_pinned":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"title":"a","title":"b"})", "duplicate field `title`"},
      {R"({"max_tokens":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"context_strategy_override":"Raw_Strict"})",
       "unknown variant `Raw_Strict`, expected one of `smart_summary`, `raw_truncate`, "
       "`raw_strict`"},
      {R"({"multi_model_continuation_mode":"all"})",
       "unknown variant `all`, expected `selected` or `per_model`"},
      {R"({"enabled_mcp_server_ids":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"multi_model_targets":[{"providerId":"p"}]})", "missing field `modelId`"},
      {"[]", "invalid length 0, expected struct UpdateConversationInput with 27 elements"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
       "null,null,null,null,null,null,null,null,null]",
       "invalid length 26, expected struct UpdateConversationInput with 27 elements"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
       "null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 28, expected fewer elements in array"},
      {"[null,null,null,1,null,null,null,null,null,null,null,null,null,null,null,null,null,"
       "null,null,null,null,null,null,null,null,null,null]",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& e : errors) {
    auto result = read(e.input);
    // Fatal, because there is no error to read from a successful result.
    ASSERT_FALSE(result) << e.input;
    EXPECT_EQ(result.error().message, e.error) << e.input;
  }
}

}  // namespace
}  // namespace tarsk::core
