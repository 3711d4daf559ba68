/*
 * Runs the migrations that add columns for providers, models, MCP servers and drawings, split
 * provider types and create the table of deleted built-in models, then reads the result back from
 * SQLite. A test takes the fixture's connection to a chosen point in the migration list or to its
 * end, and checks stored table text, column lists or rows. Where rows must be older than a change,
 * it stops in front of that migration, inserts them and then runs the rest. Single migrations are
 * also looked up by name and their up or down called directly, to repeat or reverse one step.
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
constexpr std::size_t kBeforeMcpTimeouts = 2;
// These are counts handed to run_first_migrations_for_testing: 30 runs the first thirty and leaves
// the split as the next one. A migration inserted earlier in the list shifts them, and rows would
// then go in on the wrong side of the change under test.
constexpr std::size_t kBeforeProviderTypeSplit = 30;
constexpr std::size_t kBeforeImageAdapterSupport = 37;

class ProviderModelMigrationsTest : public MigrationTest {
 protected:
  // Parameter ?1 fills both id and name. The fixed updated_at of 111 lets a test see whether a
  // migration touched the row. ASSERT_TRUE needs the void return type, and on failure it leaves
  // this helper but not the test that called it.
  void insert_provider(const std::string& id, std::optional<std::string> builtin_id,
                       const std::string& provider_type) {
    auto inserted = conn_.run(
        "INSERT INTO providers (id, name, provider_type, api_host, builtin_id, created_at, "
        "updated_at) VALUES (?1, ?1, ?2, 'https://example.test', ?3, 10, 111)",
        id, provider_type, builtin_id);
    ASSERT_TRUE(inserted) << inserted.error().message;
  }

  // The id is joined into the SQL text, so it must not hold a single quote.
  std::string provider_type(const std::string& id) {
    return query_value(conn_, "SELECT provider_type FROM providers WHERE id = '" + id + "'");
  }
};

TEST_F(ProviderModelMigrationsTest, AddedColumnsCarryTheirDeclaredTypesInOrder) {
  ASSERT_TRUE(run_pending_migrations(conn_));

  // SQLite writes each added column's definition into the stored table text
  // after the columns already there, showing type words, NULL clauses and order.
  static const struct {
    const char* table;
    const char* added;
    // Counts are kept as text because query_value hands its result back as text.
    const char* column_count;
  } cases[] = {
      {"providers",
       R"(, "custom_headers" varchar NULL, "icon" varchar NULL, "builtin_id" varchar NULL, )"
       R"("aws_region" varchar NULL)",
       "14"},
      {"models",
       R"(, "image_config_json" text NULL, "max_output_tokens" bigint NULL, )"
       R"("metadata_state_json" text NULL, "aliases_json" text NULL, "icon" text NULL)",
       "14"},
      {"drawing_generations",
       R"(, "adapter_id" varchar NULL, "adapter_config_snapshot" text NULL, )"
       R"("remote_task_id" varchar NULL, "remote_status" varchar NULL, "opaque_state_json" text NULL, )"
       R"("poll_count" integer NULL, "consecutive_errors" integer NULL, "last_polled_at" bigint NULL, )"
       R"("deadline_at" bigint NULL)",
       "27"},
      {"mcp_servers",
       R"(, "discover_timeout_secs" integer NULL, "execute_timeout_secs" integer NULL, )"
       R"("headers_json" varchar NULL, "icon_type" varchar NULL, "icon_value" varchar NULL)",
       "15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto sql = stored_sql(c.table);
    // One search for the whole run of definitions also proves that no other column stands between
    // them. It cannot tell what follows, which the count below covers: one more column after
    // aws_region would give providers 15 instead of 14.
    EXPECT_NE(sql.find(c.added), std::string::npos) << sql;
    EXPECT_EQ(query_value(conn_,
                          std::string("SELECT COUNT(*) FROM pragma_table_info('") + c.table + "')"),
              c.column_count);
  }

  // The whole stored text is compared here, so a change in spacing, quoting or key order fails as
  // well.
  EXPECT_EQ(stored_sql("builtin_model_deletions"),
            R"(CREATE TABLE "builtin_model_deletions" ( "builtin_id" varchar NOT NULL, )"
            R"("model_id" varchar NOT NULL, "deleted_at" integer NOT NULL, )"
            R"(PRIMARY KEY ("builtin_id", "model_id") ))");
}

TEST_F(ProviderModelMigrationsTest, RowsFromBeforeTheAdditionsReadNullInEveryAddedColumn) {
  // These rows have to exist before the columns do. Inserted after the last migration, they would
  // show what an INSERT leaves out, not what ALTER TABLE gives to old rows.
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, kBeforeMcpTimeouts));
  ASSERT_TRUE(conn_.execute(
      "INSERT INTO providers (id, name, provider_type, api_host, created_at, updated_at) "
      "VALUES ('p1', 'P', 'openai', 'https://example.test', 1, 1);"
      "INSERT INTO models (provider_id, model_id, name) VALUES ('p1', 'm1', 'M');"
      "INSERT INTO mcp_servers (id, name) VALUES ('s1', 'S');"));
  // Carries the same database on from 2 migrations to 37, where drawing_generations exists but
  // still lacks the nine columns listed for it below.
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, kBeforeImageAdapterSupport));
  ASSERT_TRUE(conn_.execute(
      "INSERT INTO drawing_generations (id, provider_id, key_id, model_id, api_kind, action, "
      "prompt, "
      "parameters_json, reference_file_ids_json, source_image_ids_json, status, created_at) "
      "VALUES ('g1', 'p1', 'k1', 'm1', 'images', 'generate', 'a cat', '{}', '[]', '[]', 'done', "
      "5)"));
  ASSERT_TRUE(run_pending_migrations(conn_));

  static const struct {
    const char* table;
    const char* columns;
  } cases[] = {
      {"providers", "custom_headers, icon, builtin_id, aws_region"},
      {"models", "image_config_json, max_output_tokens, metadata_state_json, aliases_json, icon"},
      {"mcp_servers",
       "discover_timeout_secs, execute_timeout_secs, headers_json, icon_type, icon_value"},
      {"drawing_generations",
       "adapter_id, adapter_config_snapshot, remote_task_id, remote_status, opaque_state_json, "
       "poll_count, consecutive_errors, last_polled_at, deadline_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // COALESCE yields its first non-null argument, so it is NULL only when all the listed columns
    // are. If poll_count came with a default of 0, the row would no longer match and the count
    // would be 0 instead of 1.
    EXPECT_EQ(query_value(conn_, std::string("SELECT COUNT(*) FROM ") + c.table +
                                     " WHERE COALESCE(" + c.columns + ") IS NULL"),
              "1");
  }
}

// The rewrite goes by builtin_id and not by the current type: p3 turns from anthropic into glm,
// while p6 keeps openai because its template is not one of the four.
TEST_F(ProviderModelMigrationsTest, ProviderTypeSplitRewritesOnlyTheFourTemplates) {
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, kBeforeProviderTypeSplit));

  static const struct {
    const char* id;
    std::optional<std::string> builtin_id;
    const char* type_before;
    const char* type_after_up;
    // Going down does not restore the earlier type. The four templates all become openai, even p3
    // and p4, which began as anthropic and gemini.
    const char* type_after_down;
  } cases[] = {
      {"p1", "deepseek", "openai", "deepseek", "openai"},
      {"p2", "xai", "openai", "xai", "openai"},
      {"p3", "glm", "anthropic", "glm", "openai"},
      {"p4", "siliconflow", "gemini", "siliconflow", "openai"},
      // Matching is exact and case-sensitive; anything else keeps its type.
      {"p5", "DeepSeek", "openai", "openai", "openai"},
      {"p6", "openai", "openai", "openai", "openai"},
      {"p7", "anthropic", "anthropic", "anthropic", "anthropic"},
      {"p8", std::nullopt, "ollama", "ollama", "ollama"},
  };
  for (const auto& c : cases) insert_provider(c.id, c.builtin_id, c.type_before);

  ASSERT_TRUE(run_pending_migrations(conn_));
  for (const auto& c : cases) EXPECT_EQ(provider_type(c.id), c.type_after_up) << c.id;
  // A single distinct value of 111 means the rewrite left updated_at alone in all eight rows.
  EXPECT_EQ(query_column(conn_, "SELECT DISTINCT updated_at FROM providers"),
            std::vector<std::string>{"111"});

  // A second run of the rewrite changes nothing more.
  const Migration* split =
      find_migration("m20260504_000001_split_openai_compatible_provider_types");
  ASSERT_NE(split, nullptr);
  SchemaManager schema(conn_);
  // Calls the step itself, since the list has already been run to its end. The rewritten rows must
  // come through a repeat unchanged.
  ASSERT_TRUE(split->up(schema));
  for (const auto& c : cases) EXPECT_EQ(provider_type(c.id), c.type_after_up) << c.id;

  ASSERT_TRUE(split->down(schema));
  for (const auto& c : cases) EXPECT_EQ(provider_type(c.id), c.type_after_down) << c.id;
}

TEST_F(ProviderModelMigrationsTest, BuiltinModelDeletionsAreKeyedByTemplateAndModel) {
  ASSERT_TRUE(run_pending_migrations(conn_));
  // The same model id under two templates is accepted, which shows that the key spans both
  // columns. The inserts name no columns and so rely on the table's column order.
  ASSERT_TRUE(conn_.execute(
      "INSERT INTO builtin_model_deletions VALUES ('deepseek', 'deepseek-chat', 1);"
      "INSERT INTO builtin_model_deletions VALUES ('siliconflow', 'deepseek-chat', 2);"));

  // The first statement repeats an existing pair. The others put NULL in one column each; SQLite
  // lets NULL into a primary key that is not an INTEGER one, so the NOT NULL clauses are what
  // refuse the first two of these.
  static const char* const refused[] = {
      "INSERT INTO builtin_model_deletions VALUES ('deepseek', 'deepseek-chat', 3)",
      "INSERT INTO builtin_model_deletions VALUES (NULL, 'm', 3)",
      "INSERT INTO builtin_model_deletions VALUES ('xai', NULL, 3)",
      "INSERT INTO builtin_model_deletions VALUES ('xai', 'm', NULL)",
  };
  for (const char* sql : refused) EXPECT_FALSE(conn_.execute(sql)) << sql;

  // Creation is guarded by IF NOT EXISTS and the drop by IF EXISTS.
  const Migration* deletions = find_migration("m20260518_000001_add_builtin_model_deletions");
  ASSERT_NE(deletions, nullptr);
  SchemaManager schema(conn_);
  // The table is already there with two rows. A count of 2 afterwards shows that it was neither
  // replaced nor emptied.
  ASSERT_TRUE(deletions->up(schema));
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM builtin_model_deletions"), "2");
  ASSERT_TRUE(deletions->down(schema));
  // The second call finds no table and must still succeed.
  ASSERT_TRUE(deletions->down(schema));
  EXPECT_FALSE(schema.has_table("builtin_model_deletions").value());
}

TEST_F(ProviderModelMigrationsTest, ImageAdapterSupportStopsAtTheFirstFailingColumn) {
  ASSERT_TRUE(run_first_migrations_for_testing(conn_, kBeforeImageAdapterSupport));
  // A stray column makes the tenth addition fail.
  ASSERT_TRUE(conn_.execute("ALTER TABLE drawing_generations ADD COLUMN deadline_at bigint"));

  const Migration* image = find_migration("m20260723_000001_add_image_adapter_support");
  ASSERT_NE(image, nullptr);
  SchemaManager schema(conn_);
  auto first = image->up(schema);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "duplicate column name: deadline_at");
  // The nine statements before it ran and stay.
  EXPECT_TRUE(schema.has_column("models", "image_config_json").value());
  // last_polled_at is the addition directly before the failing one, so its presence shows how far
  // the step got.
  EXPECT_TRUE(schema.has_column("drawing_generations", "last_polled_at").value());

  // Run again, it now fails at its first statement.
  auto second = image->up(schema);
  // The up step does not look for existing columns, so image_config_json, left by the first
  // attempt, now stops it at once.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "duplicate column name: image_config_json");
}

// Three down steps run on a fully migrated database, while columns added by other migrations must
// survive.
TEST_F(ProviderModelMigrationsTest, DownStepsRemoveTheAddedColumns) {
  ASSERT_TRUE(run_pending_migrations(conn_));
  SchemaManager schema(conn_);
  for (const char* name :
       {"m20260723_000001_add_image_adapter_support", "m20260724_000001_add_model_metadata",
        "m20240103_000001_add_mcp_timeout_headers"}) {
    const Migration* m = find_migration(name);
    ASSERT_NE(m, nullptr);
    auto done = m->down(schema);
    ASSERT_TRUE(done) << name << ": " << done.error().message;
  }
  // 27 columns less the nine of the image adapter step leave 18.
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM pragma_table_info('drawing_generations')"),
            "18");
  // SQLite numbers cid from 0 and without gaps. Models goes from 14 columns to 11, so positions 9
  // and 10 are the last two, now taken by aliases_json and icon.
  EXPECT_EQ(query_column(conn_, "SELECT name FROM pragma_table_info('models') WHERE cid >= 9"),
            (std::vector<std::string>{"aliases_json", "icon"}));
  // Here 15 columns less three leave 12, and the icon pair moves up to positions 10 and 11.
  EXPECT_EQ(
      query_column(conn_, "SELECT name FROM pragma_table_info('mcp_servers') WHERE cid >= 10"),
      (std::vector<std::string>{"icon_type", "icon_value"}));
}

}  // namespace
}  // namespace tarsk::migration
