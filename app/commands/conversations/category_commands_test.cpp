/*
 * Runs the category commands by name with JSON arguments and checks both the answers and the rows
 * they leave. The fixture registers the commands on top of the shared command fixture; tests then
 * call ok where a command must succeed and error where its message matters. db_ goes around the
 * commands to plant values they would not produce quickly, such as a huge sort_order, and to read
 * columns back.
 */
#include "app/commands/conversations/category_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/command_fixture.hpp"
#include "base/json/value.hpp"

namespace tarsk::app {
namespace {

class CategoryCommandsTest : public command_testing::CommandTest {
 protected:
  // A fatal failure in the base SetUp returns only from that function. The macro makes this one
  // return too, so no commands are added to a half-built fixture.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(category_commands());
  }
  // Goes through the command rather than SQL, so categories made in a row get the positions 0, 1,
  // 2 that the tests start from.
  std::string create(const std::string& name) {
    return ok("create_conversation_category", {{"input", {{"name", name}}}})["id"];
  }
  // Sorts by name, not by position, so the text keeps its shape whatever the order is:
  // "A=1,B=0,C=2" means B comes first.
  std::string sort_orders() {
    return db_.value(
        "SELECT group_concat(name || '=' || sort_order, ',') FROM "
        "(SELECT name, sort_order FROM conversation_categories ORDER BY name)");
  }
};

TEST_F(CategoryCommandsTest, CreateAppendsCollapsedWithNullDefaults) {
  EXPECT_EQ(ok("list_conversation_categories"), Json::array());
  // An empty name is accepted; only a missing one is refused, as checked further down.
  const Json first = ok("create_conversation_category", {{"input", {{"name", ""}}}});
  EXPECT_EQ(first["sort_order"], 0);
  EXPECT_EQ(first["is_collapsed"], true);
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  for (const char* key :
       {"icon_type", "icon_value", "system_prompt", "default_provider_id", "default_model_id",
        "default_temperature", "default_max_tokens", "default_top_p", "default_frequency_penalty"})
    EXPECT_EQ(first[key], nullptr) << key;

  // With the single row moved to 7, the next one must get 8. Counting rows would give 1, so this
  // pins the rule "highest position plus one".
  db_.exec("UPDATE conversation_categories SET sort_order = 7");
  // The unknown key "x" is ignored, and the integer 1 must come back as a floating point number.
  const Json second = ok("create_conversation_category",
                         {{"input", {{"name", "b"}, {"default_temperature", 1}, {"x", 1}}}});
  EXPECT_EQ(second["sort_order"], 8);
  // Compared as text because nlohmann treats 1 and 1.0 as equal.
  EXPECT_EQ(base::json::compact(second["default_temperature"]), "1.0");

  // At the largest 32-bit value the next position stays there instead of wrapping to a negative
  // one, so two categories may share it.
  db_.exec("UPDATE conversation_categories SET sort_order = 2147483647 WHERE name = 'b'");
  EXPECT_EQ(ok("create_conversation_category", {{"input", {{"name", "c"}}}})["sort_order"],
            2147483647);

  EXPECT_EQ(error("create_conversation_category", {{"input", Json::object()}}),
            "invalid args `input` for command `create_conversation_category`: missing field "
            "`name`");
  // A fraction is refused for an integer field, not rounded.
  EXPECT_EQ(error("create_conversation_category",
                  {{"input", {{"name", "c"}, {"default_max_tokens", 1.5}}}}),
            "invalid args `input` for command `create_conversation_category`: invalid type: "
            "floating point `1.5`, expected i64");
}

TEST_F(CategoryCommandsTest, UpdateTellsAbsentFromNull) {
  const std::string id =
      ok("create_conversation_category",
         {{"input", {{"name", "a"}, {"icon_type", "emoji"}, {"default_max_tokens", 9}}}})["id"];
  // A value the clock cannot give, so a fresh updated_at shows even when both commands run within
  // one tick.
  db_.exec("UPDATE conversation_categories SET updated_at = 1");
  // An empty input changes no field but still renews updated_at.
  Json after = ok("update_conversation_category", {{"id", id}, {"input", Json::object()}});
  EXPECT_EQ(after["icon_type"], "emoji");
  EXPECT_NE(after["updated_at"], 1);
  // The same null acts differently by field: name cannot be empty of a value and keeps "a",
  // icon_type is cleared. The absent default_max_tokens stays 9.
  after = ok("update_conversation_category",
             {{"id", id}, {"input", {{"name", nullptr}, {"icon_type", nullptr}}}});
  EXPECT_EQ(after["name"], "a");
  EXPECT_EQ(after["icon_type"], nullptr);
  EXPECT_EQ(after["default_max_tokens"], 9);
  after = ok("update_conversation_category",
             {{"id", id}, {"input", {{"name", "b"}, {"default_max_tokens", nullptr}}}});
  EXPECT_EQ(after["name"], "b");
  EXPECT_EQ(after["default_max_tokens"], nullptr);
  EXPECT_EQ(after["is_collapsed"], true);

  EXPECT_EQ(ok("set_conversation_category_collapsed", {{"id", id}, {"collapsed", false}}),
            Json(nullptr));
  EXPECT_EQ(ok("list_conversation_categories")[0]["is_collapsed"], false);

  // Reordering is not in this list because it passes over unknown ids, as the next test shows.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"update_conversation_category", {{"id", "x"}, {"input", Json::object()}}},
           {"set_conversation_category_collapsed", {{"id", "x"}, {"collapsed", true}}},
           {"delete_conversation_category", {{"id", "x"}}}})
    EXPECT_EQ(error(command, args), "Not found: ConversationCategory x") << command;
}

// The cases run in sequence on the same three rows, each starting from what the one before left.
// From A=0,B=1,C=2 the first gives B=0,A=1 and leaves C at 2. In the second the unknown X uses up
// index 0, so A gets 1. In the third A is written twice, 0 and then 2, and the last write stays.
// An empty list changes nothing.
TEST_F(CategoryCommandsTest, ReorderGivesPositionsEntryByEntry) {
  const std::string a = create("A"), b = create("B"), c = create("C");
  static const struct {
    std::vector<std::string> ids;  // "A", "B", "C" stand for the created ids
    const char* orders;
  } cases[] = {
      {{"B", "A"}, "A=1,B=0,C=2"},      {{"X", "A"}, "A=1,B=0,C=2"},
      {{"A", "B", "A"}, "A=2,B=1,C=2"}, {{}, "A=2,B=1,C=2"},
      {{"C", "B", "A"}, "A=2,B=1,C=0"},
  };
  for (const auto& step : cases) {
    Json ids = Json::array();
    for (const auto& name : step.ids)
      ids.push_back(name == "A" ? a : name == "B" ? b : name == "C" ? c : name);
    EXPECT_EQ(ok("reorder_conversation_categories", {{"categoryIds", ids}}), Json(nullptr));
    EXPECT_EQ(sort_orders(), step.orders) << base::json::compact(ids);
  }
  // The last case left three distinct positions, C=0,B=1,A=2, so the listing order is fully
  // determined.
  std::vector<std::string> listed;
  for (const auto& category : ok("list_conversation_categories"))
    listed.push_back(category["name"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(CategoryCommandsTest, DeleteMovesActiveRootConversationsToTheTopOfTheRoot) {
  const std::string k = create("K");
  const std::string other = create("O");
  static const struct {
    const char* id;
    const char* category;  // "K", "O" or "" for the root
    int pinned, archived;
    const char* parent;
    int sort_order, updated_at;
  } rows[] = {
      {"kp1", "K", 1, 0, "", 0, 1},  {"kp2", "K", 1, 0, "", 1, 1}, {"ku1", "K", 0, 0, "", 0, 1},
      {"ku2", "K", 0, 0, "", 1, 2},  {"ku3", "K", 0, 0, "", 1, 5}, {"ka", "K", 0, 1, "", 7, 1},
      {"kb", "K", 0, 0, "r1", 9, 1}, {"r1", "", 0, 0, "", 0, 1},   {"r2", "", 0, 0, "", 1, 1},
      {"rp", "", 1, 0, "", 0, 1},    {"o1", "O", 0, 0, "", 0, 1},
  };
  // An empty category or parent starts with the terminating zero, which selects an SQL NULL,
  // written without quotes.
  for (const auto& r : rows) {
    const std::string category = *r.category == 'K'   ? "'" + k + "'"
                                 : *r.category == 'O' ? "'" + other + "'"
                                                      : "NULL";
    const std::string parent = *r.parent ? std::string("'") + r.parent + "'" : "NULL";
    db_.exec(fmt::format(
        "INSERT INTO conversations (id, title, model_id, provider_id, category_id, is_pinned, "
        "is_archived, parent_conversation_id, sort_order, created_at, updated_at) VALUES "
        "('{}', 't', 'm', 'p', {}, {}, {}, {}, {}, 1, {})",
        r.id, category, r.pinned, r.archived, parent, r.sort_order, r.updated_at));
  }
  EXPECT_EQ(ok("delete_conversation_category", {{"id", k}}), Json(nullptr));

  // Lists the active root conversations of one pin group. Pinned and unpinned ones are numbered
  // separately, so each group is checked alone.
  const auto root_order = [&](int pinned) {
    return db_.value(fmt::format(
        "SELECT group_concat(id, ',') FROM (SELECT id FROM conversations WHERE category_id IS "
        "NULL AND is_archived = 0 AND parent_conversation_id IS NULL AND is_pinned = {} ORDER BY "
        "sort_order, id)",
        pinned));
  };
  EXPECT_EQ(root_order(1), "kp1,kp2,rp");
  // ku2 and ku3 share position 1; the later updated_at, 5 against 2, puts ku3 first. The former
  // root rows r1 and r2 follow behind the moved ones.
  EXPECT_EQ(root_order(0), "ku1,ku3,ku2,r1,r2");
  EXPECT_EQ(db_.value("SELECT count(*) FROM conversations WHERE category_id = '" + k + "'"), "0");
  // The archived ka and the child kb lose the category but keep their positions, since neither is
  // shown among the active root rows.
  EXPECT_EQ(db_.value("SELECT sort_order FROM conversations WHERE id = 'ka'"), "7");
  EXPECT_EQ(db_.value("SELECT sort_order FROM conversations WHERE id = 'kb'"), "9");
  EXPECT_EQ(db_.value("SELECT category_id IS NOT NULL FROM conversations WHERE id = 'o1'"), "1");
  // Moving is no edit: the timestamps stay as inserted.
  EXPECT_EQ(db_.value("SELECT group_concat(updated_at) FROM conversations WHERE id IN "
                      "('ku1', 'ku2', 'ku3')"),
            "1,2,5");
  EXPECT_EQ(db_.value("SELECT group_concat(name) FROM conversation_categories"), "O");
}

}  // namespace
}  // namespace tarsk::app
