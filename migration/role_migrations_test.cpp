/*
 * Checks how the roles table comes out of the migrations, whether it is created fresh, was left
 * incomplete by an earlier build, is missing, or had a migration stop halfway. The central rule is
 * that a column is added or dropped only after a check by name, so steps can be repeated and
 * partly finished tables completed. Because SQLite appends added columns at the end, comparing
 * column names in order also shows which ones a migration had to add. Most tests use the fixture's
 * database; the repair test opens a new one for each starting table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "migration/testing/migration_test_fixture.hpp"

namespace tarsk::migration {
namespace {

using testing::open_test_database;
using testing::query_column;
using testing::query_value;
using testing::TempDir;

class RoleMigrationsTest : public MigrationTest {
 protected:
  bool has_roles() { return *schema_.has_table("roles"); }
};

// The three lists are parts of the expected column order. On a fresh table kRoleBase comes first,
// then avatar_type, avatar_value, temperature and top_p, then kRoleTail, then kLaterColumns.
const std::vector<std::string> kRoleBase = {"id",
                                            "name",
                                            "description",
                                            "system_prompt",
                                            "opening_message",
                                            "opening_questions_json",
                                            "tags_json",
                                            "avatar"};
const std::vector<std::string> kRoleTail = {"source_kind", "source_ref", "created_at",
                                            "updated_at"};
// The order is that in which the migrations add them: two capability bindings, the second opening
// questions, then two context bindings. Swapping entries breaks the comparisons below.
const std::vector<std::string> kLaterColumns = {
    "enabled_mcp_server_ids_json", "enabled_skill_names_json", "opening_questions_v2_json",
    "enabled_knowledge_base_ids_json", "enabled_memory_namespace_ids_json"};

// On a fresh database the four columns known to the repair stand before source_kind, so they come
// from the create step and the repair has nothing to append. The index count is limited to origin
// 'c', meaning indexes made by CREATE INDEX, because the varchar primary key brings an automatic
// index of its own.
TEST_F(RoleMigrationsTest, FreshDatabaseHasTheWholeRoleTable) {
  migrate_all();
  EXPECT_EQ(layout(conn_, "roles"),
            (std::vector<std::string>{
                "id varchar NOT NULL PK",
                "name varchar NOT NULL",
                "description text",
                "system_prompt text NOT NULL",
                "opening_message text",
                "opening_questions_json text NOT NULL DEFAULT '[]'",
                "tags_json text NOT NULL DEFAULT '[]'",
                "avatar varchar",
                "avatar_type varchar",
                "avatar_value text",
                "temperature double",
                "top_p double",
                "source_kind varchar NOT NULL DEFAULT 'local'",
                "source_ref varchar",
                "created_at bigint NOT NULL",
                "updated_at bigint NOT NULL",
                "enabled_mcp_server_ids_json text NOT NULL DEFAULT '[]'",
                "enabled_skill_names_json text NOT NULL DEFAULT '[]'",
                "opening_questions_v2_json text",
                "enabled_knowledge_base_ids_json text NOT NULL DEFAULT '[]'",
                "enabled_memory_namespace_ids_json text NOT NULL DEFAULT '[]'",
            }));
  // No index, no foreign key.
  EXPECT_EQ(query_value(conn_,
                        "SELECT COUNT(*) FROM pragma_index_list('roles') "
                        "WHERE origin = 'c'"),
            "0");
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM pragma_foreign_key_list('roles')"), "0");
}

// A roles table left by an earlier build, with only some of the columns that
// the repair and the binding migrations add.
TEST_F(RoleMigrationsTest, RepairsRoleTablesLeftByEarlierBuilds) {
  // Describes one starting table in the pieces from which its CREATE TABLE text is built, and the
  // names expected to be appended to it. Definitions must begin with the column name followed by a
  // space, since the name is cut out at that point.
  struct Case {
    const char* label;
    std::vector<std::string> extra_columns;  // after kRoleBase, before kRoleTail
    std::vector<std::string> trailing;       // after kRoleTail
    std::vector<std::string> added;          // what the migrations append, in order
  };
  // The last case also starts with enabled_memory_namespace_ids_json, there nullable and without a
  // default. Checks go by name, so that column stays as it is and just the missing half of each
  // binding pair is added.
  const Case cases[] = {
      {"lacks temperature and top_p",
       {"avatar_type varchar NULL", "avatar_value text NULL"},
       {},
       {"temperature", "top_p", "enabled_mcp_server_ids_json", "enabled_skill_names_json",
        "opening_questions_v2_json", "enabled_knowledge_base_ids_json",
        "enabled_memory_namespace_ids_json"}},
      {"lacks all four",
       {},
       {},
       {"avatar_type", "avatar_value", "temperature", "top_p", "enabled_mcp_server_ids_json",
        "enabled_skill_names_json", "opening_questions_v2_json", "enabled_knowledge_base_ids_json",
        "enabled_memory_namespace_ids_json"}},
      {"already has the four",
       {"avatar_type varchar NULL", "avatar_value text NULL", "temperature double NULL",
        "top_p double NULL"},
       {},
       kLaterColumns},
      {"already has the skill binding and the second opening questions",
       {"avatar_type varchar NULL", "avatar_value text NULL", "temperature double NULL",
        "top_p double NULL"},
       {"enabled_skill_names_json text NOT NULL DEFAULT '[]'",
        "opening_questions_v2_json text NULL", "enabled_memory_namespace_ids_json text NULL"},
       {"enabled_mcp_server_ids_json", "enabled_knowledge_base_ids_json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own database, as the CREATE TABLE below would fail on a roles table left
    // by the case before. The connection is declared after the directory and is therefore
    // destroyed first.
    TempDir dir;
    auto conn = open_test_database(dir / "tarsk.db");
    // Subtracting one keeps the creating migration itself pending, so it later runs against a
    // roles table that already exists and has to accept it.
    ASSERT_TRUE(
        run_first_migrations_for_testing(conn, position_of("m20260627_000001_add_roles") - 1));

    std::string create =
        "CREATE TABLE roles (id varchar NOT NULL PRIMARY KEY, name varchar NOT NULL, "
        "description text NULL, system_prompt text NOT NULL, opening_message text NULL, "
        "opening_questions_json text NOT NULL DEFAULT '[]', tags_json text NOT NULL "
        "DEFAULT '[]', avatar varchar NULL";
    // Follows the SQL text column by column. Whatever is added to one must be added to the other
    // in the same order, or the final comparison fails for a reason unrelated to the migrations.
    std::vector<std::string> before = kRoleBase;
    auto append = [&](const std::vector<std::string>& defs) {
      for (const auto& def : defs) {
        create += ", " + def;
        // Takes the text before the first space: "top_p double NULL" gives top_p.
        before.push_back(def.substr(0, def.find(' ')));
      }
    };
    append(c.extra_columns);
    // Written out by hand, so it must name the same columns in the same order as kRoleTail.
    create +=
        ", source_kind varchar NOT NULL DEFAULT 'local', source_ref varchar NULL, "
        "created_at bigint NOT NULL, updated_at bigint NOT NULL";
    before.insert(before.end(), kRoleTail.begin(), kRoleTail.end());
    append(c.trailing);
    ASSERT_TRUE(conn.execute(create + ")"));
    // The row predates the added columns, so it can show which values old rows receive. The check
    // at the end joins fields with ||, which gives NULL as soon as one part is NULL; nullable
    // columns therefore pass through quote(), which turns NULL into the word NULL.
    ASSERT_TRUE(
        conn.execute("INSERT INTO roles (id, name, system_prompt, created_at, updated_at) "
                     "VALUES ('r1', 'Old', 'Be brief', 1, 2)"));

    auto done = run_pending_migrations(conn);
    ASSERT_TRUE(done) << done.error().message;

    // Starting columns keep their places and additions follow. In the first case temperature and
    // top_p thus come after updated_at, unlike on a fresh table.
    std::vector<std::string> expected = before;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(column_names(conn, "roles"), expected);
    // The old row keeps its values and reads the defaults of what was added.
    EXPECT_EQ(query_value(conn,
                          "SELECT name || '|' || system_prompt || '|' || "
                          "quote(temperature) || '|' || quote(top_p) || '|' || "
                          "quote(avatar_type) || '|' || enabled_mcp_server_ids_json || '|' || "
                          "enabled_knowledge_base_ids_json || '|' || "
                          "quote(opening_questions_v2_json) FROM roles"),
              "Old|Be brief|NULL|NULL|NULL|[]|[]|NULL");
  }
}

// Starts from just five columns, without even description or avatar, to show that the later steps
// do not depend on the others being present.
TEST_F(RoleMigrationsTest, RepairedColumnsAreNullableDoubles) {
  migrate_before("m20260627_000001_add_roles");
  ASSERT_TRUE(
      conn_.execute("CREATE TABLE roles (id varchar NOT NULL PRIMARY KEY, name varchar "
                    "NOT NULL, system_prompt text NOT NULL, created_at bigint NOT NULL, "
                    "updated_at bigint NOT NULL)"));
  migrate_all();
  auto columns = layout(conn_, "roles");
  // Five original columns, four from the repair and five from the later migrations make 14.
  // Stopping here on a mismatch also keeps the iterators below within the vector.
  ASSERT_EQ(columns.size(), 14u);
  // The range is half open: positions 5 to 8, directly behind the five original columns.
  EXPECT_EQ(std::vector<std::string>(columns.begin() + 5, columns.begin() + 9),
            (std::vector<std::string>{"avatar_type varchar", "avatar_value text",
                                      "temperature double", "top_p double"}));
}

// The expected text is read in pieces: two empty lists for questions and tags, the source kind
// local, four empty binding lists, and NULL for the second opening questions, the one column here
// without a default.
TEST_F(RoleMigrationsTest, RolesInsertedWithoutBindingsReadEmptyLists) {
  migrate_all();
  ASSERT_TRUE(
      conn_.execute("INSERT INTO roles (id, name, system_prompt, created_at, updated_at) "
                    "VALUES ('r', 'New', 'p', 1, 1)"));
  EXPECT_EQ(query_value(conn_,
                        "SELECT opening_questions_json || tags_json || source_kind || "
                        "enabled_mcp_server_ids_json || enabled_skill_names_json || "
                        "enabled_knowledge_base_ids_json || enabled_memory_namespace_ids_json "
                        "|| quote(opening_questions_v2_json) FROM roles"),
            "[][]local[][][][]NULL");
}

TEST_F(RoleMigrationsTest, GuardedMigrationsDoNothingWithoutARoleTable) {
  migrate_all();
  ASSERT_TRUE(down("m20260627_000001_add_roles"));
  // The loop below proves nothing unless the table is really gone, so the test stops here if it is
  // not.
  ASSERT_FALSE(has_roles());
  for (const char* name :
       {"m20260628_000001_repair_roles_schema", "m20260806_000001_add_role_capability_bindings",
        "m20260827_000001_add_role_opening_questions_v2",
        "m20260904_000001_add_role_context_bindings"}) {
    SCOPED_TRACE(name);
    // Both directions must report success without the table, and neither may create it.
    auto upped = up(name);
    EXPECT_TRUE(upped) << upped.error().message;
    auto downed = down(name);
    EXPECT_TRUE(downed) << downed.error().message;
    EXPECT_FALSE(has_roles());
  }
  // The create's reverse carries no IF EXISTS.
  auto again = down("m20260627_000001_add_roles");
  // An error can be read only from a failed result, so this has to hold before the message is
  // examined.
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("no such table"), std::string::npos)
      << again.error().message;
}

TEST_F(RoleMigrationsTest, DownStepsDropOnlyWhatIsThere) {
  migrate_all();
  // Goes backwards through the list, newest migration first.
  ASSERT_TRUE(down("m20260904_000001_add_role_context_bindings"));
  ASSERT_TRUE(down("m20260827_000001_add_role_opening_questions_v2"));
  // Already gone: the checks skip the drops.
  ASSERT_TRUE(down("m20260827_000001_add_role_opening_questions_v2"));
  ASSERT_TRUE(down("m20260904_000001_add_role_context_bindings"));
  // Only one of the two capability columns left.
  ASSERT_TRUE(conn_.execute("ALTER TABLE roles DROP COLUMN enabled_skill_names_json"));
  ASSERT_TRUE(down("m20260806_000001_add_role_capability_bindings"));
  std::vector<std::string> expected = kRoleBase;
  // With all five later columns gone, what remains is the sixteen-column table of the create step,
  // where these four sit between base and tail.
  for (const char* c : {"avatar_type", "avatar_value", "temperature", "top_p"})
    expected.push_back(c);
  expected.insert(expected.end(), kRoleTail.begin(), kRoleTail.end());
  EXPECT_EQ(column_names(conn_, "roles"), expected);

  // The repair's reverse keeps its columns.
  ASSERT_TRUE(down("m20260628_000001_repair_roles_schema"));
  EXPECT_EQ(column_names(conn_, "roles"), expected);

  // And the ups bring the dropped columns back.
  ASSERT_TRUE(up("m20260806_000001_add_role_capability_bindings"));
  ASSERT_TRUE(up("m20260827_000001_add_role_opening_questions_v2"));
  ASSERT_TRUE(up("m20260904_000001_add_role_context_bindings"));
  // A repeated up finds its column and must neither fail nor add it twice.
  ASSERT_TRUE(up("m20260827_000001_add_role_opening_questions_v2"));
  // The columns return at the end in the order of the up calls above, which is why those calls
  // follow the order of the list.
  expected.insert(expected.end(), kLaterColumns.begin(), kLaterColumns.end());
  EXPECT_EQ(column_names(conn_, "roles"), expected);
}

// A binding migration that stopped after its first column completes when run
// again: the column already added is skipped.
TEST_F(RoleMigrationsTest, BindingMigrationCompletesAfterAPartialRun) {
  migrate_before("m20260904_000001_add_role_context_bindings");
  // Imitates the interrupted run by adding the first of the migration's two columns by hand, while
  // the migration itself is still pending.
  ASSERT_TRUE(
      conn_.execute("ALTER TABLE roles ADD COLUMN enabled_knowledge_base_ids_json text "
                    "NOT NULL DEFAULT '[]'"));
  migrate_all();
  auto names = column_names(conn_, "roles");
  // With fewer than two names, the unsigned size() - 2 would wrap around to a huge index.
  ASSERT_GE(names.size(), 2u);
  // The column added by hand stays ahead of the one the migration appends, so these two places
  // show that only the second was added.
  EXPECT_EQ(names[names.size() - 2], "enabled_knowledge_base_ids_json");
  EXPECT_EQ(names.back(), "enabled_memory_namespace_ids_json");
}

}  // namespace
}  // namespace tarsk::migration
