/*
 * Checks the migrations that extend the conversations table and add its summary and category
 * tables. Most tests run the first few migrations by count, insert rows as an older database would
 * hold them, run the rest, and compare what was derived or defaulted. Down steps are then tried on
 * their own, some after a table was removed by hand, to show the order in which a step does its
 * work. The counts depend on the position of each migration in the list, so they and the list have
 * to change together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "migration/testing/migration_test_fixture.hpp"

namespace tarsk::migration {
namespace {

using testing::query_column;
using testing::query_value;

// List positions of the migrations these tests stop in front of.
constexpr std::size_t kBeforeContextCompression = 4;
// A count of n runs the first n migrations, so a migration at zero-based position n is the next to
// run. This 9 includes the categories migration, which its test takes down again straight away;
// the Before constants stop just short of theirs.
constexpr std::size_t kThroughCategories = 9;
constexpr std::size_t kBeforeContextStrategy = 48;
// One more than the constant above, because the context strategy migration runs directly before
// the sort order one.
constexpr std::size_t kBeforeSortOrder = 49;
constexpr std::size_t kBeforeMultiModelPreferences = 54;

class ConversationMigrationsTest : public MigrationTest {
 protected:
  // A failed ASSERT leaves this helper and not the calling test, which goes on with the row
  // missing. created_at is fixed at 1; updated_at is a parameter because orderings can depend on
  // it.
  void insert_conversation(const std::string& id, std::int64_t updated_at = 1) {
    auto inserted = conn_.run(
        "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
        "VALUES (?1, 'T', 'm', 'p', 1, ?2)",
        id, updated_at);
    ASSERT_TRUE(inserted) << inserted.error().message;
  }

  // A column name cannot be bound as a parameter, so the query is put together as text; the ids
  // used here must contain no single quote. A NULL value comes back as the text NULL.
  std::string value_of(const std::string& column, const std::string& id) {
    return query_value(conn_, "SELECT " + column + " FROM conversations WHERE id = '" + id + "'");
  }
};

TEST_F(ConversationMigrationsTest, CreatedTablesAndAddedColumnsAreWrittenAsDeclared) {
  ASSERT_TRUE(run_pending_migrations(conn_));

  // SQLite keeps the text of a CREATE statement, so the comparison covers spacing, quoting and
  // column order, not just the resulting schema. Changing how a migration writes its statement
  // will show up here.
  EXPECT_EQ(
      stored_sql("conversation_summaries"),
      R"(CREATE TABLE "conversation_summaries" ( "id" varchar NOT NULL PRIMARY KEY, )"
      R"("conversation_id" varchar NOT NULL, "summary_text" varchar NOT NULL, )"
      R"("compressed_until_message_id" varchar NULL, "token_count" integer NULL, )"
      R"("model_used" varchar NULL, "created_at" integer NOT NULL, "updated_at" integer NOT NULL, )"
      R"("source_text" text NULL, )"
      R"(FOREIGN KEY ("conversation_id") REFERENCES "conversations" ("id") ON DELETE CASCADE ))");
  EXPECT_EQ(
      stored_sql("idx_conv_summaries_conv_id"),
      R"(CREATE INDEX "idx_conv_summaries_conv_id" ON "conversation_summaries" ("conversation_id"))");
  // ADD COLUMN makes SQLite insert the new definition into the stored text before the closing
  // parenthesis. That is why a space precedes the comma in front of system_prompt: the table was
  // first written with a space before its parenthesis.
  EXPECT_EQ(
      stored_sql("conversation_categories"),
      R"(CREATE TABLE "conversation_categories" ( "id" varchar NOT NULL PRIMARY KEY, )"
      R"("name" varchar NOT NULL, "icon_type" varchar NULL, "icon_value" varchar NULL, )"
      R"("sort_order" integer NOT NULL DEFAULT 0, "is_collapsed" integer NOT NULL DEFAULT 0, )"
      R"("created_at" integer NOT NULL, "updated_at" integer NOT NULL , "system_prompt" text NULL, )"
      R"("default_provider_id" varchar NULL, "default_model_id" varchar NULL, )"
      R"("default_temperature" double NULL, "default_max_tokens" bigint NULL, )"
      R"("default_top_p" double NULL, "default_frequency_penalty" double NULL))");
  EXPECT_EQ(stored_sql("idx_conversations_category_active_root_sort"),
            R"(CREATE INDEX "idx_conversations_category_active_root_sort" ON "conversations" )"
            R"(("category_id", "is_archived", "parent_conversation_id", "sort_order"))");

  // The conversation columns of these migrations, in the order they join the
  // table (another migration adds "mode" between the parent and the thinking level).
  auto conversations = stored_sql("conversations");
  for (
      const char* part :
      {R"(, "context_compression" integer NOT NULL DEFAULT 0, "category_id" varchar NULL, )"
       R"("parent_conversation_id" varchar NULL, )",
       R"(, "thinking_level" varchar NULL, "context_message_limit" integer NULL, )"
       R"("compression_keep_last_n" integer NULL, "context_strategy_override" text NULL, )"
       R"("sort_order" integer NOT NULL DEFAULT 0, "multi_model_display_mode_override" text NULL, )"
       R"("multi_model_targets_json" text NOT NULL DEFAULT '[]', )"
       R"("multi_model_continuation_mode" text NOT NULL DEFAULT 'selected', "tab_pin_order" integer NULL))"}) {
    // Each fragment must occur as one unbroken run, so a column that moves or is inserted between
    // its neighbours fails the test. The full statement is printed to show where.
    EXPECT_NE(conversations.find(part), std::string::npos) << part << "\nin\n" << conversations;
  }
}

TEST_F(ConversationMigrationsTest, ContextStrategyIsDerivedFromTheCompressionSwitch) {
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, kBeforeContextStrategy));
  // Zero becomes raw_truncate and the other values tried become smart_summary: -1 and 7 count as
  // switched on just as 1 does.
  static const struct {
    const char* id;
    int compression;
    const char* strategy;
  } cases[] = {
      {"off", 0, "raw_truncate"},
      {"on", 1, "smart_summary"},
      {"negative", -1, "smart_summary"},
      {"other", 7, "smart_summary"},
  };
  for (const auto& c : cases) {
    insert_conversation(c.id);
    ASSERT_TRUE(conn_.run("UPDATE conversations SET context_compression = ?1 WHERE id = ?2",
                          c.compression, c.id));
  }
  ASSERT_TRUE(run_pending_migrations(conn_));

  for (const auto& c : cases) {
    EXPECT_EQ(value_of("context_strategy_override", c.id), c.strategy) << c.id;
    // The old switch is read, not consumed: its value, odd ones included, must be the same after
    // the migration.
    EXPECT_EQ(value_of("context_compression", c.id), std::to_string(c.compression)) << c.id;
  }
  // Conversations created afterwards carry no override.
  insert_conversation("later");
  // The derivation covers the rows present when the migration runs. The new column has no default,
  // so a later row holds NULL.
  EXPECT_EQ(value_of("context_strategy_override", "later"), "NULL");

  ASSERT_TRUE(down("m20260814_000001_add_context_strategy"));
  EXPECT_FALSE(schema_.has_column("conversations", "context_strategy_override").value());
  // Going down loses the derived strategy but leaves the switch, from which an up could derive it
  // again.
  EXPECT_EQ(value_of("context_compression", "on"), "1");
}

TEST_F(ConversationMigrationsTest, SummariesBelongToTheirConversation) {
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, kBeforeContextCompression));
  insert_conversation("old");
  ASSERT_TRUE(run_pending_migrations(conn_));
  // The conversation was inserted before the column existed, so the 0 comes from the default of
  // the added column.
  EXPECT_EQ(value_of("context_compression", "old"), "0");

  insert_conversation("c2");
  exec(
      "INSERT INTO conversation_summaries (id, conversation_id, summary_text, created_at, "
      "updated_at) "
      "VALUES ('s1', 'old', 'a', 1, 1), ('s2', 'old', 'b', 1, 1), ('s3', 'c2', 'c', 1, 1)");
  // The refusal shows that foreign keys are enforced on this connection, which SQLite leaves off
  // unless asked. Without that the cascade below would not happen either.
  EXPECT_FALSE(
      conn_.execute("INSERT INTO conversation_summaries (id, conversation_id, summary_text, "
                    "created_at, updated_at) "
                    "VALUES ('s4', 'nobody', 'd', 1, 1)"));
  exec("DELETE FROM conversations WHERE id = 'old'");
  // s1 and s2 go with their conversation; s3 belongs to c2 and stays.
  EXPECT_EQ(query_column(conn_, "SELECT id FROM conversation_summaries"),
            std::vector<std::string>{"s3"});
}

TEST_F(ConversationMigrationsTest, CompressionDownFailsFirstWhenTheSummaryTableIsGone) {
  // One more than the Before count, so the compression migration itself has run and can be taken
  // down.
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, kBeforeContextCompression + 1));
  constexpr std::string_view compression = "m20250105_000001_context_compression";

  // The drop carries no IF EXISTS, so the column drop behind it never runs.
  exec("DROP TABLE conversation_summaries");
  auto failed = down(compression);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no such table: conversation_summaries");
  // The column is still there after the failure, which shows that the table drop is the earlier of
  // the two steps.
  EXPECT_TRUE(schema_.has_column("conversations", "context_compression").value());

  // The index is created without IF NOT EXISTS: an up that meets it fails there.
  exec("ALTER TABLE conversations DROP COLUMN context_compression");
  // This one succeeds because the index disappeared together with the table dropped above. It
  // creates table, index and column afresh.
  auto again = up(compression);
  ASSERT_TRUE(again) << again.error().message;
  exec("ALTER TABLE conversations DROP COLUMN context_compression");
  // The column was removed by hand again, but table and index are still in place. The table is
  // passed over and the index stops the run.
  auto repeated = up(compression);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "index idx_conv_summaries_conv_id already exists");
}

TEST_F(ConversationMigrationsTest, SortOrderNumbersEachGroupFromZero) {
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, kBeforeSortOrder));
  exec(
      "INSERT INTO conversation_categories (id, name, created_at, updated_at) VALUES ('work', "
      "'Work', 1, 1)");

  // The expected number is text because value_of returns text. std::nullopt stands for a missing
  // category or parent.
  static const struct {
    const char* id;
    std::optional<std::string> category;
    int pinned;
    int archived;
    std::optional<std::string> parent;
    std::int64_t updated_at;
    const char* sort_order;
  } cases[] = {
      // One category: later update first, equal updates by smaller id; the
      // pin, archive and parent play no part.
      {"b", "work", 1, 0, std::nullopt, 100, "3"},
      {"c", "work", 0, 0, std::nullopt, 200, "1"},
      {"a", "work", 0, 0, std::nullopt, 200, "0"},
      {"d", "work", 0, 1, "a", 150, "2"},
      // A category id without a category row is a group like any other.
      {"g2", "ghost", 0, 0, std::nullopt, 10, "1"},
      {"g1", "ghost", 0, 0, std::nullopt, 20, "0"},
      {"solo", "single", 0, 0, std::nullopt, 1, "0"},
      // Without a category: pinned first, then later update, then smaller id.
      {"p1", std::nullopt, 1, 0, std::nullopt, 50, "1"},
      {"p2", std::nullopt, 1, 0, std::nullopt, 80, "0"},
      {"u2", std::nullopt, 0, 0, std::nullopt, 300, "3"},
      {"u1", std::nullopt, 0, 1, std::nullopt, 300, "2"},
      {"u3", std::nullopt, 0, 0, "p1", 299, "4"},
  };
  for (const auto& c : cases) {
    auto inserted = conn_.run(
        "INSERT INTO conversations (id, title, model_id, provider_id, category_id, is_pinned, "
        "is_archived, parent_conversation_id, created_at, updated_at) "
        "VALUES (?1, 'T', 'm', 'p', ?2, ?3, ?4, ?5, 1, ?6)",
        c.id, c.category, c.pinned, c.archived, c.parent, c.updated_at);
    ASSERT_TRUE(inserted) << inserted.error().message;
  }
  ASSERT_TRUE(run_pending_migrations(conn_));
  for (const auto& c : cases) EXPECT_EQ(value_of("sort_order", c.id), c.sort_order) << c.id;

  // Numbering happens once; later conversations take the default.
  insert_conversation("new");
  // p2 also holds 0 in the group without a category, so sort_order is not unique within a group
  // and a reader needs a second key to break ties.
  EXPECT_EQ(value_of("sort_order", "new"), "0");

  // The index includes sort_order, and SQLite refuses to drop a column that an index uses, so the
  // down has to remove the index before the column.
  ASSERT_TRUE(down("m20260815_000001_add_conversation_sort_order"));
  EXPECT_FALSE(schema_.has_column("conversations", "sort_order").value());
  EXPECT_EQ(query_value(conn_,
                        "SELECT COUNT(*) FROM sqlite_master "
                        "WHERE name = 'idx_conversations_category_active_root_sort'"),
            "0");
}

TEST_F(ConversationMigrationsTest, MultiModelPreferencesDefaultAndRefuseNull) {
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, kBeforeMultiModelPreferences));
  insert_conversation("old");
  ASSERT_TRUE(run_pending_migrations(conn_));
  insert_conversation("new");
  for (const char* id : {"old", "new"}) {
    // Both rows must read the same: old gets the defaults when the columns are added, new gets
    // them on insert.
    EXPECT_EQ(value_of("multi_model_targets_json", id), "[]") << id;
    EXPECT_EQ(value_of("multi_model_continuation_mode", id), "selected") << id;
  }
  // The columns are NOT NULL, so resetting a preference means writing its default value again, not
  // NULL.
  EXPECT_FALSE(conn_.execute("UPDATE conversations SET multi_model_targets_json = NULL"));
  EXPECT_FALSE(conn_.execute("UPDATE conversations SET multi_model_continuation_mode = NULL"));
}

TEST_F(ConversationMigrationsTest, CategoriesDownDropsTheColumnThenTheTable) {
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, kThroughCategories));
  exec(
      "INSERT INTO conversation_categories (id, name, created_at, updated_at) VALUES ('k', 'K', 1, "
      "1)");
  insert_conversation("c1");
  // The conversation points at the category, to show that the down removes the link without
  // deleting the conversation.
  exec("UPDATE conversations SET category_id = 'k'");

  constexpr std::string_view categories = "m20250109_000001_add_conversation_categories";
  ASSERT_TRUE(down(categories));
  EXPECT_FALSE(schema_.has_table("conversation_categories").value());
  EXPECT_FALSE(schema_.has_column("conversations", "category_id").value());
  EXPECT_EQ(query_column(conn_, "SELECT id FROM conversations"), std::vector<std::string>{"c1"});

  // Without the table the down fails at its second step, the column already gone.
  ASSERT_TRUE(up(categories));
  exec("DROP TABLE conversation_categories");
  auto failed = down(categories);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no such table: conversation_categories");
  // The failed step is not undone as a whole: the column stays dropped although the down reported
  // an error, so running the same down again would not start from the same state.
  EXPECT_FALSE(schema_.has_column("conversations", "category_id").value());
}

}  // namespace
}  // namespace tarsk::migration
