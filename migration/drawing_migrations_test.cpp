#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "migration/testing/migration_test_fixture.hpp"

namespace tarsk::migration {
namespace {

using testing::query_column;
using testing::query_value;

// Used both to find how far the fixture migrates and to pick the steps that up() and down() run,
// so the starting state and the hand-run steps belong to the same migration.
constexpr std::string_view kDrawingHistory = "m20260428_000001_add_drawing_history";

// A database stopped right after the drawing history migration, so the
// tables are exactly as it creates them.
class DrawingMigrationTest : public MigrationTest {
 protected:
  void SetUp() override {
    // The count includes the named migration itself: the tests find its tables in place without
    // running up() first.
    auto done = run_first_migrations_for_testing(conn_, position_of(kDrawingHistory));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
    // half-migrated database. The streamed message is evaluated on failure only, so error() is not
    // read from a successful result.
    ASSERT_TRUE(done) << done.error().message;
  }
  // Flattens the catalogue into one string so that two states compare with a single equality. The
  // name pattern also catches indexes, including the automatic ones behind keys, whose sql is
  // NULL; without ifnull the whole concatenation would be NULL and the name lost. With no matching
  // object the result is the empty string, which the down test relies on.
  std::string schema_text() {
    std::string out;
    for (const auto& row : query_column(conn_,
                                        "SELECT name || ': ' || ifnull(sql, '') FROM "
                                        "sqlite_master WHERE name LIKE '%drawing%' "
                                        "ORDER BY name")) {
      out += row + "\n";
    }
    return out;
  }
  // The drawing history migration's own steps.
  Result<void> up() { return MigrationTest::up(kDrawingHistory); }
  Result<void> down() { return MigrationTest::down(kDrawingHistory); }

  // A job row with every required column, less `skip`.
  static std::string job(const std::string& id, std::string_view skip = {}) {
    // Values are finished SQL literals, with text already in quotes and created_at as a bare
    // number, because they are pasted into the statement as they are. The id is not escaped, so it
    // must not hold a single quote.
    const std::pair<const char*, std::string> values[] = {{"id", "'" + id + "'"},
                                                          {"provider_id", "'prov'"},
                                                          {"key_id", "'key'"},
                                                          {"model_id", "'model'"},
                                                          {"api_kind", "'images'"},
                                                          {"action", "'generate'"},
                                                          {"prompt", "'a cat'"},
                                                          {"parameters_json", "'{}'"},
                                                          {"reference_file_ids_json", "'[]'"},
                                                          {"source_image_ids_json", "'[]'"},
                                                          {"status", "'done'"},
                                                          {"created_at", "100"}};
    std::string columns, row;
    for (const auto& [column, value] : values) {
      // The default empty `skip` equals no column name, so nothing is dropped. A skipped column is
      // left out of the statement instead of being set to NULL, so a DEFAULT would fill it if the
      // table had one.
      if (column == skip) continue;
      // The separator goes in only once something has been written, so skipping even the first
      // column leaves no stray comma. Both lists grow in the same pass and stay in step.
      columns += (columns.empty() ? "" : ", ") + std::string(column);
      row += (row.empty() ? "" : ", ") + value;
    }
    return "INSERT INTO drawing_generations (" + columns + ") VALUES (" + row + ")";
  }
  // Leaves out width, height and revised_prompt, which the NULL test depends on. image("a", "j1")
  // gives file 'f-a' at '/media/a.png' under job 'j1'; whether that job exists is for the foreign
  // key to decide.
  static std::string image(const std::string& id, const std::string& job_id) {
    return "INSERT INTO drawing_images (id, generation_id, stored_file_id, storage_path, "
           "mime_type, created_at) VALUES ('" +
           id + "', '" + job_id + "', 'f-" + id + "', '/media/" + id + ".png', 'image/png', 101)";
  }
};

TEST_F(DrawingMigrationTest, CreatesBothTablesWithTheirIndexes) {
  EXPECT_EQ(
      query_column(conn_,
                   "SELECT name || ' ' || lower(type) || iif(\"notnull\", ' NOT NULL', '') "
                   "|| iif(pk, ' PK', '') FROM pragma_table_info('drawing_generations')"),
      (std::vector<std::string>{
          "id varchar NOT NULL PK", "parent_generation_id varchar", "provider_id varchar NOT NULL",
          "key_id varchar NOT NULL", "model_id varchar NOT NULL", "api_kind varchar NOT NULL",
          "action varchar NOT NULL", "prompt text NOT NULL", "parameters_json text NOT NULL",
          "reference_file_ids_json text NOT NULL", "source_image_ids_json text NOT NULL",
          "mask_file_id varchar", "status varchar NOT NULL", "error_message text",
          "response_id varchar", "usage_json text", "created_at bigint NOT NULL",
          "completed_at bigint"}));
  EXPECT_EQ(
      query_column(conn_,
                   "SELECT name || ' ' || lower(type) || iif(\"notnull\", ' NOT NULL', '') "
                   "|| iif(pk, ' PK', '') FROM pragma_table_info('drawing_images')"),
      (std::vector<std::string>{"id varchar NOT NULL PK", "generation_id varchar NOT NULL",
                                "stored_file_id varchar NOT NULL", "storage_path varchar NOT NULL",
                                "mime_type varchar NOT NULL", "width integer", "height integer",
                                "revised_prompt text", "created_at bigint NOT NULL"}));
  // dflt_value is NULL for a column without a DEFAULT clause, so a count of 0 means a job insert
  // has to supply every required value itself.
  EXPECT_EQ(query_value(conn_,
                        "SELECT COUNT(*) FROM pragma_table_info('drawing_generations') "
                        "WHERE dflt_value IS NOT NULL"),
            "0");
  // One expected row means exactly one foreign key. The last two parts are the delete and update
  // actions; NO ACTION is what SQLite reports when no ON UPDATE is declared.
  EXPECT_EQ(query_column(conn_,
                         "SELECT \"from\" || '>' || \"table\" || '.' || \"to\" || ' ' || "
                         "on_delete || ' ' || on_update FROM "
                         "pragma_foreign_key_list('drawing_images')"),
            (std::vector<std::string>{"generation_id>drawing_generations.id CASCADE NO ACTION"}));
  // Automatic indexes behind primary keys have no stored SQL, so the NULL test keeps them out and
  // leaves the two created by name.
  EXPECT_EQ(query_column(conn_,
                         "SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = "
                         "'index' AND sql IS NOT NULL AND tbl_name LIKE 'drawing_%' "
                         "ORDER BY name"),
            (std::vector<std::string>{"idx_drawing_generations_created_at drawing_generations",
                                      "idx_drawing_images_generation drawing_images"}));
}

TEST_F(DrawingMigrationTest, DeletingAJobDeletesOnlyItsImages) {
  // Jobs come before images in the batch, because the foreign key is checked as each insert
  // finishes. Job j1 owns images a and b, and j2 owns c.
  exec(job("j1") + ";" + job("j2") + ";" + image("a", "j1") + ";" + image("b", "j1") + ";" +
       image("c", "j2"));
  exec("DELETE FROM drawing_generations WHERE id = 'j1'");
  EXPECT_EQ(query_column(conn_, "SELECT id FROM drawing_images ORDER BY id"),
            (std::vector<std::string>{"c"}));
  // An image must name an existing job.
  EXPECT_FALSE(conn_.execute(image("d", "missing")));
}

TEST_F(DrawingMigrationTest, OptionalColumnsReadNullAndRequiredOnesAreRefused) {
  exec(job("j") + ";" + image("i", "j"));
  // quote() turns NULL into the text 'NULL'. Joining the bare columns would make the whole result
  // NULL as soon as one of them was, so it could not show that all six are.
  EXPECT_EQ(query_value(conn_,
                        "SELECT quote(parent_generation_id) || quote(mask_file_id) || "
                        "quote(error_message) || quote(response_id) || quote(usage_json) || "
                        "quote(completed_at) FROM drawing_generations"),
            "NULLNULLNULLNULLNULLNULL");
  EXPECT_EQ(query_value(conn_,
                        "SELECT quote(width) || quote(height) || quote(revised_prompt) "
                        "FROM drawing_images"),
            "NULLNULLNULL");
  for (const char* column : {"status", "prompt"}) {
    SCOPED_TRACE(column);
    // The new id 'k' differs from the stored 'j', so a primary key clash cannot be what refuses
    // the row.
    auto refused = conn_.execute(job("k", column));
    ASSERT_FALSE(refused);
    // The column at the end of the message ties the refusal to the one left out, not to some other
    // constraint.
    EXPECT_NE(refused.error().message.find("NOT NULL constraint failed: drawing_generations." +
                                           std::string(column)),
              std::string::npos)
        << refused.error().message;
  }
}

TEST_F(DrawingMigrationTest, UpRepeatsWithoutChangeAndDownDropsBothTables) {
  exec(job("j") + ";" + image("i", "j"));
  const std::string before = schema_text();
  // Runs the steps directly on tables that already exist and hold rows, so each has to accept
  // finding its object there.
  ASSERT_TRUE(up());
  EXPECT_EQ(schema_text(), before);
  // The surviving row shows the tables were kept, not dropped and built again with the same text.
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM drawing_images"), "1");

  ASSERT_TRUE(down());
  EXPECT_EQ(schema_text(), "");
  // Unlike the initial migration's down, this one is not repeatable: with the tables gone it
  // reports an error.
  EXPECT_FALSE(down());
}

TEST_F(DrawingMigrationTest, DownStopsWhenTheImageTableIsMissing) {
  exec("DROP TABLE drawing_images");
  auto result = down();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("no such table"), std::string::npos)
      << result.error().message;
  // The failed down must not have taken the job table with it.
  EXPECT_TRUE(*schema_.has_table("drawing_generations"));
}

}  // namespace
}  // namespace tarsk::migration
