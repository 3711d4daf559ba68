/*
 * Pins down what the migrations for agent sessions, skill states and the external-agent workspace
 * do to a database. The tests either migrate a fresh database to the end and compare the table
 * layouts, or stop in front of one migration, insert rows in the old shape, finish migrating and
 * read what became of them. Others repeat single up and down steps to record which tolerate
 * repetition and which fail. Those outcomes are part of the expected behaviour, error texts
 * included, so changing a guard in a migration means changing the test for it.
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

// These strings are looked up as migration names, so they must match the registered names exactly.
// The date in a name also tells the order here: the agent tables come first, then the workspace
// tables, then the columns added to them.
constexpr std::string_view kAgentSupport = "m20250717_000001_add_agent_support";
constexpr std::string_view kAcpTables = "m20260810_000001_add_acp_tables";
constexpr std::string_view kProjectSort = "m20260811_000001_acp_project_sort_order";
constexpr std::string_view kThreadPinSort = "m20260812_000001_acp_thread_pin_sort";
constexpr std::string_view kProjectKind = "m20260813_000001_acp_project_kind";

class AgentWorkspaceMigrationsTest : public MigrationTest {
 protected:
  bool has_table(std::string_view table) { return *schema_.has_table(table); }
};

// ---- agent sessions and skills ----

TEST_F(AgentWorkspaceMigrationsTest, AgentTablesOnAFreshDatabase) {
  migrate_all();
  // The layout is compared in column order. sdk_context_backup_json stands after updated_at
  // because a later migration adds it, and SQLite puts an added column last.
  EXPECT_EQ(layout(conn_, "agent_sessions"),
            (std::vector<std::string>{
                "id varchar NOT NULL PK", "conversation_id varchar NOT NULL", "cwd varchar",
                "permission_mode varchar NOT NULL DEFAULT 'default'",
                "runtime_status varchar NOT NULL DEFAULT 'idle'", "sdk_context_json text",
                "total_tokens integer NOT NULL DEFAULT 0",
                "total_cost_usd double NOT NULL DEFAULT 0", "created_at varchar NOT NULL",
                "updated_at varchar NOT NULL", "sdk_context_backup_json text"}));
  EXPECT_EQ(
      layout(conn_, "skill_states"),
      (std::vector<std::string>{"name varchar NOT NULL PK", "enabled integer NOT NULL DEFAULT 1",
                                "updated_at integer NOT NULL"}));
  // SQLite makes an index of its own for a varchar primary key and stores it with a NULL sql.
  // Filtering on sql leaves the indexes created by a statement, and neither table has one.
  EXPECT_EQ(query_value(conn_,
                        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                        "tbl_name IN ('agent_sessions', 'skill_states') AND sql IS NOT NULL"),
            "0");
  EXPECT_EQ(query_value(conn_,
                        "SELECT type FROM pragma_table_info('tool_executions') "
                        "WHERE name = 'approval_status'"),
            "varchar");
}

TEST_F(AgentWorkspaceMigrationsTest, AgentRowsReadTheirDefaults) {
  // Stopping here gives a conversation that exists before the mode column does. It must read the
  // same default as one inserted after the migration.
  migrate_before(kAgentSupport);
  exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('old', 't', 'm', 'p', 1, 1)");
  migrate_all();
  exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('new', 't', 'm', 'p', 2, 2)");
  EXPECT_EQ(query_column(conn_, "SELECT mode FROM conversations ORDER BY id"),
            (std::vector<std::string>{"chat", "chat"}));

  // Two sessions of one conversation are accepted and outlive it.
  exec(
      "INSERT INTO agent_sessions (id, conversation_id, created_at, updated_at) VALUES "
      "('s1', 'old', 'a', 'b'), ('s2', 'old', 'a', 'b')");
  // Joining text with NULL gives NULL in SQLite, so the nullable columns go through quote(), which
  // turns NULL into the word. The cost reads 0.0, not 0, because a double column stores its
  // default as a real number.
  EXPECT_EQ(query_value(conn_,
                        "SELECT permission_mode || '|' || runtime_status || '|' || "
                        "total_tokens || '|' || total_cost_usd || '|' || quote(cwd) || '|' || "
                        "quote(sdk_context_json) || '|' || quote(sdk_context_backup_json) "
                        "FROM agent_sessions WHERE id = 's1'"),
            "default|idle|0|0.0|NULL|NULL|NULL");
  exec("DELETE FROM conversations WHERE id = 'old'");
  // Both sessions remain because conversation_id is a plain column with no cascade; deleting a
  // conversation does not clean up its sessions.
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM agent_sessions"), "2");

  exec("INSERT INTO skill_states (name, updated_at) VALUES ('pdf', 5)");
  EXPECT_EQ(query_value(conn_, "SELECT enabled FROM skill_states"), "1");
  // The name is the primary key, so a second row for the same skill is refused rather than
  // replacing the first.
  EXPECT_FALSE(conn_.execute("INSERT INTO skill_states (name, updated_at) VALUES ('pdf', 6)"));
}

TEST_F(AgentWorkspaceMigrationsTest, AgentDownSteps) {
  migrate_all();
  exec(
      "INSERT INTO agent_sessions (id, conversation_id, sdk_context_json, created_at, updated_at, "
      "sdk_context_backup_json) VALUES ('s', 'c', '{\"a\":1}', 'x', 'y', '{\"b\":2}')");
  ASSERT_TRUE(down("m20250718_000001_add_sdk_context_backup"));
  // One less than the 11 columns of the full layout: the backup column is gone, while the original
  // context beside it must keep its value.
  EXPECT_EQ(column_names(conn_, "agent_sessions").size(), 10u);
  EXPECT_EQ(query_value(conn_, "SELECT sdk_context_json FROM agent_sessions"), "{\"a\":1}");
  // The column has already been dropped, so repeating the step is an error. This down has no
  // guard.
  EXPECT_FALSE(down("m20250718_000001_add_sdk_context_backup"));

  ASSERT_TRUE(down("m20250719_000001_add_skill_states"));
  EXPECT_FALSE(has_table("skill_states"));
  // The down fails on a missing table, whereas the up below may run twice. The two directions are
  // guarded differently.
  EXPECT_FALSE(down("m20250719_000001_add_skill_states"));
  ASSERT_TRUE(up("m20250719_000001_add_skill_states"));
  ASSERT_TRUE(up("m20250719_000001_add_skill_states"));  // IF NOT EXISTS

  // The down keeps conversations.mode, so the up can no longer complete.
  ASSERT_TRUE(down(kAgentSupport));
  EXPECT_FALSE(has_table("agent_sessions"));
  EXPECT_EQ(query_value(conn_,
                        "SELECT COUNT(*) FROM pragma_table_info('conversations') "
                        "WHERE name = 'mode'"),
            "1");
  auto again = up(kAgentSupport);
  ASSERT_FALSE(again);
  // The text is matched by a search, so whatever else the message holds does not matter. What
  // counts is that the leftover mode column is the obstacle, and that no agent_sessions table
  // exists after the failed step.
  EXPECT_NE(again.error().message.find("duplicate column name: mode"), std::string::npos)
      << again.error().message;
  EXPECT_FALSE(has_table("agent_sessions"));
}

// ---- external-agent workspace ----

TEST_F(AgentWorkspaceMigrationsTest, WorkspaceTablesOnAFreshDatabase) {
  migrate_all();
  // sort_order and kind come last because two later migrations append them, in that order. In
  // acp_threads, is_pinned and sort_order are likewise the last two.
  EXPECT_EQ(
      layout(conn_, "acp_projects"),
      (std::vector<std::string>{
          "id varchar NOT NULL PK", "name varchar NOT NULL", "root_path varchar NOT NULL",
          "created_at varchar NOT NULL", "updated_at varchar NOT NULL", "last_opened_at varchar",
          "sort_order integer NOT NULL DEFAULT 0", "kind varchar NOT NULL DEFAULT 'project'"}));
  EXPECT_EQ(layout(conn_, "acp_threads"),
            (std::vector<std::string>{
                "id varchar NOT NULL PK", "project_id varchar NOT NULL",
                "agent_id varchar NOT NULL", "title varchar NOT NULL", "acp_session_id varchar",
                "runtime_status varchar NOT NULL DEFAULT 'idle'", "mode_id varchar",
                "created_at varchar NOT NULL", "updated_at varchar NOT NULL",
                "is_pinned integer NOT NULL DEFAULT 0", "sort_order integer NOT NULL DEFAULT 0"}));
  EXPECT_EQ(layout(conn_, "acp_messages"),
            (std::vector<std::string>{"id varchar NOT NULL PK", "thread_id varchar NOT NULL",
                                      "role varchar NOT NULL", "content text NOT NULL",
                                      "status varchar", "attachments_json text", "meta_json text",
                                      "created_at varchar NOT NULL"}));
  // Two explicit indexes are expected, on the columns that link a thread to its project and a
  // message to its thread. Messages are thus found by thread without a scan of the table.
  EXPECT_EQ(query_column(conn_,
                         "SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = "
                         "'index' AND tbl_name LIKE 'acp_%' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"idx_acp_messages_thread_id acp_messages",
                                      "idx_acp_threads_project_id acp_threads"}));
}

TEST_F(AgentWorkspaceMigrationsTest, WorkspaceRowsHaveNoForeignKeys) {
  migrate_all();
  // The statements run as one script that ends by deleting the project. The thread must survive
  // that, and its message must survive the deletion of the thread further down, so code that
  // removes a parent has to remove the children itself.
  exec(
      "INSERT INTO acp_projects (id, name, root_path, created_at, updated_at) "
      "VALUES ('p', 'P', '/w', 'c', 'u');"
      "INSERT INTO acp_threads (id, project_id, agent_id, title, created_at, updated_at) "
      "VALUES ('t', 'p', 'a', 'T', 'c', 'u');"
      "INSERT INTO acp_messages (id, thread_id, role, content, created_at) "
      "VALUES ('m', 't', 'user', 'hi', 'c');"
      "DELETE FROM acp_projects");
  EXPECT_EQ(query_value(conn_,
                        "SELECT runtime_status || '|' || is_pinned || '|' || sort_order "
                        "FROM acp_threads"),
            "idle|0|0");
  exec("DELETE FROM acp_threads");
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM acp_messages"), "1");
  // A thread or message naming no parent is accepted too.
  exec(
      "INSERT INTO acp_threads (id, project_id, agent_id, title, created_at, updated_at) "
      "VALUES ('orphan', 'missing', 'a', 'T', 'c', 'u')");
}

TEST_F(AgentWorkspaceMigrationsTest, ProjectsAreNumberedByCreationThenId) {
  migrate_before(kProjectSort);
  // B and C were created at the same moment; A later. Ids sort B < C.
  exec(
      "INSERT INTO acp_projects (id, name, root_path, created_at, updated_at) VALUES "
      "('proj-c', 'C', '/c', '2026-08-01T10:00:00Z', 'x'),"
      "('proj-a', 'A', '/a', '2026-08-02T09:00:00Z', 'x'),"
      "('proj-b', 'B', '/b', '2026-08-01T10:00:00Z', 'x')");
  migrate_all();
  EXPECT_EQ(query_column(conn_,
                         "SELECT id || '=' || sort_order || ':' || kind FROM acp_projects "
                         "ORDER BY id"),
            (std::vector<std::string>{"proj-a=2:project", "proj-b=0:project", "proj-c=1:project"}));
}

TEST_F(AgentWorkspaceMigrationsTest, ThreadsAreNumberedWithinTheirProject) {
  migrate_before(kThreadPinSort);
  // In p1, Y and Z share the latest update (Y's id first) and X is older;
  // the single thread of p2 starts its own numbering.
  exec(
      "INSERT INTO acp_threads (id, project_id, agent_id, title, created_at, updated_at) VALUES "
      "('x', 'p1', 'a', 'X', 'c', '2026-08-01 09:00:00'),"
      "('z', 'p1', 'a', 'Z', 'c', '2026-08-03 09:00:00'),"
      "('w', 'p2', 'a', 'W', 'c', '2026-07-01 09:00:00'),"
      "('y', 'p1', 'a', 'Y', 'c', '2026-08-03 09:00:00')");
  migrate_all();
  EXPECT_EQ(query_column(conn_,
                         "SELECT id || '=' || sort_order || '/' || is_pinned "
                         "FROM acp_threads ORDER BY id"),
            (std::vector<std::string>{"w=0/0", "x=2/0", "y=0/0", "z=1/0"}));
}

// The pin-and-sort migration checks each column before adding it and always
// renumbers; pins stay as they are.
TEST_F(AgentWorkspaceMigrationsTest, ThreadPinSortOnExistingColumns) {
  // In the second case sort_order is dropped before the step runs, so the migration has to add
  // that column while leaving is_pinned alone.
  struct Case {
    const char* label;
    bool drop_sort_order;
  };
  for (const Case c : {Case{"both columns exist", false}, Case{"only is_pinned exists", true}}) {
    SCOPED_TRACE(c.label);
    // A new database per case, since the step under test changes the table. conn is declared after
    // dir and is therefore destroyed before it.
    TempDir dir;
    auto conn = open_test_database(dir / "tarsk.db");
    SchemaManager schema(conn);
    ASSERT_TRUE(run_pending_migrations(conn));
    // Both rows start at 7, a value the renumbering cannot give to two rows, so any leftover
    // shows. b has the later update and becomes 0, a becomes 1 and keeps its pin.
    ASSERT_TRUE(conn.execute(
        "INSERT INTO acp_threads (id, project_id, agent_id, title, created_at, updated_at, "
        "is_pinned, sort_order) VALUES ('a', 'p', 'x', 'A', 'c', '2', 1, 7), "
        "('b', 'p', 'x', 'B', 'c', '3', 0, 7)"));
    if (c.drop_sort_order) {
      ASSERT_TRUE(conn.execute("ALTER TABLE acp_threads DROP COLUMN sort_order"));
    }
    // Called through find_migration with this case's own schema manager, because all migrations
    // have already run here and this one has to run again.
    auto done = find_migration(kThreadPinSort)->up(schema);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(query_column(conn,
                           "SELECT id || '=' || sort_order || '/' || is_pinned "
                           "FROM acp_threads ORDER BY id"),
              (std::vector<std::string>{"a=1/1", "b=0/0"}));
    EXPECT_EQ(column_names(conn, "acp_threads").size(), 11u);
  }
}

TEST_F(AgentWorkspaceMigrationsTest, GuardedWorkspaceDownSteps) {
  migrate_all();
  // Removing one of the two columns by hand leaves 10 of 11. The down must cope with that and take
  // the other, which makes 9.
  exec("ALTER TABLE acp_threads DROP COLUMN sort_order");
  ASSERT_TRUE(down(kThreadPinSort));  // drops only is_pinned
  EXPECT_EQ(column_names(conn_, "acp_threads").size(), 9u);
  // Neither column is left now, and the step still succeeds.
  ASSERT_TRUE(down(kThreadPinSort));

  ASSERT_TRUE(down(kProjectKind));
  ASSERT_TRUE(down(kProjectKind));
  EXPECT_EQ(column_names(conn_, "acp_projects").back(), "sort_order");
  exec(
      "INSERT INTO acp_projects (id, name, root_path, created_at, updated_at) "
      "VALUES ('p', 'P', '/w', 'c', 'u')");
  // Adding the column again fills the existing row with the default. The value is then changed to
  // chat, so that the next up would show itself if it rewrote rows.
  ASSERT_TRUE(up(kProjectKind));
  EXPECT_EQ(query_value(conn_, "SELECT kind FROM acp_projects"), "project");
  exec("UPDATE acp_projects SET kind = 'chat'");
  ASSERT_TRUE(up(kProjectKind));  // the column exists: nothing changes
  EXPECT_EQ(query_value(conn_, "SELECT kind FROM acp_projects"), "chat");
}

TEST_F(AgentWorkspaceMigrationsTest, UnguardedWorkspaceStepsFailWhenRepeated) {
  migrate_all();
  // The project sort order has no guard either way.
  auto sort_again = up(kProjectSort);
  ASSERT_FALSE(sort_again);
  EXPECT_NE(sort_again.error().message.find("duplicate column name: sort_order"), std::string::npos)
      << sort_again.error().message;
  // The column can be dropped once; the second attempt finds nothing to drop and fails.
  ASSERT_TRUE(down(kProjectSort));
  EXPECT_FALSE(down(kProjectSort));

  // Tables are created IF NOT EXISTS, the thread index without a guard.
  auto tables_again = up(kAcpTables);
  // The run gets past the existing tables and stops at the index, so repeating this migration is
  // an error even though no table is in its way.
  ASSERT_FALSE(tables_again);
  EXPECT_NE(tables_again.error().message.find("idx_acp_threads_project_id already exists"),
            std::string::npos)
      << tables_again.error().message;

  // Dropping a table in SQLite drops its indexes too, which is why none with the idx_acp_ prefix
  // may remain afterwards.
  ASSERT_TRUE(down(kAcpTables));
  for (const char* table : {"acp_projects", "acp_threads", "acp_messages"}) {
    EXPECT_FALSE(has_table(table)) << table;
  }
  EXPECT_EQ(query_value(conn_, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_acp_%'"),
            "0");
  EXPECT_FALSE(down(kAcpTables));
}

}  // namespace
}  // namespace tarsk::migration
