/*
 * Tests the session functions, and the context backup, restore and reset functions, against a
 * migrated database. Starting rows are written with plain SQL where a test needs a state that
 * upsert would not produce, and results are checked both in the returned row and by reading the
 * table back. Several checks join columns into one text, using `quote` where NULL must be told
 * apart from an empty text.
 */
#include "core/repo/agent/agent_session_repo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "core/repo/agent_session_context.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

using ::testing::ElementsAre;

class AgentSessionRepoTest : public db_testing::MigratedDatabaseTest {
 protected:
  // Takes one or more parenthesised value lists in the column order below. The text goes into the
  // statement as it is, so a single quote inside a value would have to be doubled.
  void insert_session(const std::string& values) {
    exec(
        "INSERT INTO agent_sessions (id, conversation_id, cwd, permission_mode, runtime_status, "
        "sdk_context_json, sdk_context_backup_json, total_tokens, total_cost_usd, created_at, "
        "updated_at) VALUES " +
        values);
  }
};

TEST_F(AgentSessionRepoTest, UpsertCreatesWithDefaultsThenChangesOnlyWhatIsGiven) {
  auto created = upsert_agent_session(conn(), "c1", std::nullopt, std::nullopt);
  ASSERT_TRUE(created) << created.error().display();
  // A UUID as text is 32 hex digits and 4 hyphens.
  EXPECT_EQ(created->id.size(), 36u);
  EXPECT_EQ(created->conversation_id, "c1");
  EXPECT_EQ(created->cwd, std::nullopt);
  EXPECT_EQ(created->permission_mode, "default");
  EXPECT_EQ(created->runtime_status, "idle");
  EXPECT_EQ(created->total_tokens, 0);
  // Equal because upsert reads the clock once and uses that text for both columns.
  EXPECT_EQ(created->created_at, created->updated_at);
  EXPECT_EQ(created->created_at.size(), 19u);  // "%Y-%m-%d %H:%M:%S"

  // The word 'then' can never equal a formatted time, so a rewritten `updated_at` shows even when
  // both calls fall within the same second.
  exec(
      "UPDATE agent_sessions SET cwd = '/w', runtime_status = 'running', sdk_context_json = '[]', "
      "total_tokens = 7, created_at = 'then', updated_at = 'then'");
  // Upper case is kept as given; an empty cwd stays empty, not NULL.
  auto changed = upsert_agent_session(conn(), "c1", std::nullopt, std::string("FULL_ACCESS"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->id, created->id);
  EXPECT_EQ(changed->cwd, "/w");
  EXPECT_EQ(changed->permission_mode, "FULL_ACCESS");
  EXPECT_EQ(changed->runtime_status, "running");
  EXPECT_EQ(changed->sdk_context_json, "[]");
  EXPECT_EQ(changed->total_tokens, 7);
  EXPECT_EQ(changed->created_at, "then");
  EXPECT_NE(changed->updated_at, "then");

  // A single blank is a given value, so it replaces "/w" untrimmed, while the absent mode keeps
  // FULL_ACCESS.
  ASSERT_TRUE(upsert_agent_session(conn(), "c1", std::string(" "), std::nullopt));
  EXPECT_EQ(value("SELECT quote(cwd) || permission_mode FROM agent_sessions"), "' 'FULL_ACCESS");
  EXPECT_EQ(value("SELECT COUNT(*) FROM agent_sessions"), "1");
}

// Each thread uses its own pooled connection, so the calls compete at the database and not on one
// shared handle.
TEST_F(AgentSessionRepoTest, ConcurrentFirstUpdatesCreateOneSession) {
  constexpr int kCallers = 6;
  std::vector<std::jthread> callers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kCallers; ++i) {
    // `i` is copied because the loop goes on changing it while the thread runs.
    callers.emplace_back([&, i] {
      auto lease = pool().acquire();
      if (!lease) {
        ++failures;
        return;
      }
      auto mode = std::string(i % 2 ? "accept_edits" : "default");
      if (!upsert_agent_session(**lease, "new-conv", std::nullopt, mode)) ++failures;
    });
  }
  // Destroying a `jthread` joins it, so all callers have finished before the counter is read. It
  // must happen here: `failures` is declared after `callers` and would otherwise be destroyed
  // first, while threads could still be using it.
  callers.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM agent_sessions WHERE conversation_id = 'new-conv'"), "1");
}

TEST_F(AgentSessionRepoTest, LookupTakesTheFirstRow) {
  // "s2" is inserted first and gets the lower rowid although "s1" sorts before it, so the test
  // tells rowid order from id order.
  insert_session(
      "('s2', 'c', NULL, 'default', 'idle', NULL, NULL, 0, 0, 'a', 'a'),"
      "('s1', 'c', NULL, 'default', 'idle', NULL, NULL, 0, 0, 'a', 'a')");
  auto found = find_agent_session(conn(), "c");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "s2");
  // No match is a successful result holding an empty optional, not an error.
  EXPECT_EQ(find_agent_session(conn(), "other").value(), std::nullopt);
}

TEST_F(AgentSessionRepoTest, FinishingARunAddsTotalsAndStopsAtThe32BitLimit) {
  // The total starts 7 below the 32-bit maximum, so adding 100 must stop at 2147483647. The costs
  // 1.5 and 0.25 are exact in binary, so their sum prints as exactly 1.75.
  insert_session(
      "('s', 'c', '/w', 'full_access', 'running', 'old', 'bak', 2147483640, 1.5, 'a', 'a')");
  auto done = finish_agent_session_run(conn(), "s", std::nullopt, 100, 0.25);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(
      value("SELECT runtime_status || '|' || sdk_context_json || '|' || total_tokens || '|' || "
            "total_cost_usd || '|' || cwd || '|' || sdk_context_backup_json FROM agent_sessions"),
      "idle|old|2147483647|1.75|/w|bak");
  ASSERT_TRUE(finish_agent_session_run(conn(), "s", std::string("[]"), 0, 0));
  EXPECT_EQ(value("SELECT sdk_context_json FROM agent_sessions"), "[]");

  auto missing = finish_agent_session_run(conn(), "gone", std::nullopt, 1, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: AgentSession gone");

  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(saturating_token_total(kMax, 1), kMax);
  EXPECT_EQ(saturating_token_total(kMin, -1), kMin);
  // Adding this unclamped to a positive total would overflow 64 bits; the step is cut to
  // 4294967295 first and the sum then stops at the maximum.
  EXPECT_EQ(saturating_token_total(0, std::numeric_limits<std::int64_t>::max()), kMax);
  EXPECT_EQ(saturating_token_total(-5, 10), 5);
}

TEST_F(AgentSessionRepoTest, BackupClearRestoreAndResetMoveTheTextsUnchanged) {
  // Text that a parser would rewrite (spacing, key order, escapes) must come
  // back byte for byte.
  const std::string context =
      R"([ {"role":"user" , "content":[{"text":"\u00e9","type":"text"}]} ])";
  // The 'b' in `updated_at` and the total of 3 are markers that show whether moving the context
  // touches other columns.
  insert_session("('s', 'c', NULL, 'default', 'idle', '" + context + "', NULL, 3, 0, 'a', 'b')");
  ASSERT_TRUE(backup_and_clear_agent_context(conn(), "c"));
  EXPECT_EQ(value("SELECT quote(sdk_context_json) FROM agent_sessions"), "NULL");
  EXPECT_EQ(value("SELECT sdk_context_backup_json FROM agent_sessions"), context);
  ASSERT_TRUE(restore_agent_context_from_backup(conn(), "c"));
  EXPECT_EQ(value("SELECT sdk_context_json FROM agent_sessions"), context);
  // "NULLb3" reads as: the backup is used up by the restore, `updated_at` is still 'b', and the
  // total is still 3.
  EXPECT_EQ(value("SELECT quote(sdk_context_backup_json) || updated_at || total_tokens "
                  "FROM agent_sessions"),
            "NULLb3");

  // Restore without a backup leaves the context; two backups in a row lose it.
  ASSERT_TRUE(restore_agent_context_from_backup(conn(), "c"));
  EXPECT_EQ(value("SELECT sdk_context_json FROM agent_sessions"), context);
  ASSERT_TRUE(backup_and_clear_agent_context(conn(), "c"));
  // The first call moved the text to the backup and left the context NULL; the second saves that
  // NULL over the only copy.
  ASSERT_TRUE(backup_and_clear_agent_context(conn(), "c"));
  EXPECT_EQ(value("SELECT quote(sdk_context_json) || quote(sdk_context_backup_json) "
                  "FROM agent_sessions"),
            "NULLNULL");

  exec("UPDATE agent_sessions SET sdk_context_json = 'x', sdk_context_backup_json = 'y'");
  ASSERT_TRUE(reset_agent_session_context(conn(), "c"));
  // Had the reset left the backup in place, this restore would bring 'y' back as the context.
  ASSERT_TRUE(restore_agent_context_from_backup(conn(), "c"));
  EXPECT_EQ(value("SELECT quote(sdk_context_json) || quote(sdk_context_backup_json) "
                  "FROM agent_sessions"),
            "NULLNULL");

  // Without a session nothing is created.
  ASSERT_TRUE(backup_and_clear_agent_context(conn(), "none"));
  ASSERT_TRUE(restore_agent_context_from_backup(conn(), "none"));
  // The one row is the session of "c" from the start of the test.
  EXPECT_EQ(value("SELECT COUNT(*) FROM agent_sessions"), "1");
}

}  // namespace
}  // namespace tarsk::core
