/*
 * Runs recovery functions on a migrated database and reads the rows back as joined strings, so
 * that one comparison covers both what must change and what must stay. The fixture provides the
 * conversation, project and threads that the tests hang their own rows on. Most tests work on one
 * connection; the last adds a second one and a thread to make two writers meet on the same reply.
 */
#include "core/repo/agent_session_recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sqlite/transaction.hpp"
#include "core/testing/migrated_database.hpp"

#include <chrono>
#include <thread>

namespace tarsk::core {
namespace {

using ::testing::ElementsAre;

class AgentSessionRecoveryTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // The threads start as "running" with the text 'old' for their times. No real time equals it,
    // so updated_at = 'old' tells whether a row was written.
    exec(R"(
      INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at)
        VALUES ('c1', 't', 'm', 'p', 1, 1);
      INSERT INTO acp_projects (id, name, root_path, created_at, updated_at)
        VALUES ('p1', 'p', '/', 'x', 'x');
      INSERT INTO acp_threads (id, project_id, agent_id, title, runtime_status, created_at, updated_at)
        VALUES ('t1', 'p1', 'ag', 't', 'running', 'old', 'old'),
               ('t2', 'p1', 'ag', 't', 'running', 'old', 'old'),
               ('t3', 'p1', 'ag', 't', 'running', 'old', 'old');
    )");
  }
};

TEST_F(AgentSessionRecoveryTest, RunningAndWaitingSessionsBecomeIdle) {
  // Two sessions to reset and two to leave alone share one conversation, which also shows that its
  // id is returned a single time.
  exec(R"(
    INSERT INTO agent_sessions (id, conversation_id, runtime_status, created_at, updated_at)
      VALUES ('s1', 'c1', 'running', 'old', 'old'),
             ('s2', 'c1', 'waiting_approval', 'old', 'old'),
             ('s3', 'c1', 'idle', 'old', 'old'),
             ('s4', 'c1', 'error', 'old', 'old');
  )");
  auto reset = reset_agent_sessions_on_startup(conn());
  ASSERT_TRUE(reset.has_value());
  EXPECT_THAT(*reset, ElementsAre("c1"));  // the conversations cut off, once each
  // The comparison with 'old' yields 1 or 0 in SQLite: "idle:0:old" is a reset session with a new
  // time, "idle:1:old" the one that was idle before and was not written.
  EXPECT_THAT(column("SELECT runtime_status || ':' || (updated_at = 'old') || ':' || created_at "
                     "FROM agent_sessions ORDER BY id"),
              ElementsAre("idle:0:old", "idle:0:old", "idle:1:old", "error:1:old"));
}

TEST_F(AgentSessionRecoveryTest, FinalizingAThreadTouchesOnlyItsStreamingAssistantReplies) {
  // m1 and m2 qualify, and the others each miss one condition: m3 is done, m4 is from the user, m5
  // is in another thread. The content of m2 is a space, a line feed and U+3000 (12288), blank only
  // to a check that knows Unicode.
  exec(R"(
    INSERT INTO acp_messages (id, thread_id, role, content, status, created_at)
      VALUES ('m1', 't1', 'assistant', 'partial text', 'streaming', 'x'),
             ('m2', 't1', 'assistant', ' ' || char(10) || char(12288), 'streaming', 'x'),
             ('m3', 't1', 'assistant', 'finished', 'done', 'x'),
             ('m4', 't1', 'user', 'question', 'streaming', 'x'),
             ('m5', 't2', 'assistant', 'other thread', 'streaming', 'x');
  )");
  auto changed = finalize_streaming_messages(conn(), "t1", "stopped");
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(*changed, 2u);
  EXPECT_THAT(column("SELECT status || '|' || content FROM acp_messages ORDER BY id"),
              ElementsAre("error|partial text\n\nError: stopped", "error|Error: stopped",
                          "done|finished", "streaming|question", "streaming|other thread"));
  // t2 stays "running" although m5 is still streaming, because the repair goes by the given thread
  // alone.
  EXPECT_THAT(column("SELECT runtime_status || ':' || (updated_at = 'old') FROM acp_threads "
                     "ORDER BY id"),
              ElementsAre("error:0", "running:1", "running:1"));

  // Nothing streaming left: no change, and the thread is not touched again.
  exec("UPDATE acp_threads SET runtime_status = 'idle' WHERE id = 't1'");
  EXPECT_EQ(finalize_streaming_messages(conn(), "t1", "stopped"), 0u);
  EXPECT_EQ(value("SELECT runtime_status FROM acp_threads WHERE id = 't1'"), "idle");
}

TEST_F(AgentSessionRecoveryTest, RepairCoversEveryThreadWithAStreamingReply) {
  // t1 has one streaming reply and t2 has two, so the total is 3 replies and not 2 threads; t3 has
  // only a finished one and must stay "running".
  exec(R"(
    INSERT INTO acp_messages (id, thread_id, role, content, status, created_at)
      VALUES ('m1', 't1', 'assistant', 'a', 'streaming', 'x'),
             ('m2', 't2', 'assistant', '', 'streaming', 'x'),
             ('m3', 't2', 'assistant', 'b', 'streaming', 'x'),
             ('m4', 't3', 'assistant', 'c', 'done', 'x');
  )");
  EXPECT_EQ(repair_stale_acp_turns(conn(), "interrupted"), 3u);
  EXPECT_THAT(column("SELECT runtime_status FROM acp_threads ORDER BY id"),
              ElementsAre("error", "error", "running"));
  EXPECT_EQ(value("SELECT count(*) FROM acp_messages WHERE status = 'streaming'"), "0");
  // A repeated run finds nothing left to do, as the first one ended every streaming state.
  EXPECT_EQ(repair_stale_acp_turns(conn(), "interrupted"), 0u);
}

// A failed turn's worker stores its transcript while the listing finalizes
// the same thread: the finalizer waits for the writer's transaction and then
// finds nothing left streaming, so the stored transcript is kept.
TEST_F(AgentSessionRecoveryTest, ATranscriptStoredDuringFinalizingIsKept) {
  exec(R"(
    INSERT INTO acp_messages (id, thread_id, role, content, status, created_at)
      VALUES ('m1', 't1', 'assistant', '', 'streaming', 'x');
  )");
  // The writer needs a connection of its own: SQLite makes transactions wait for each other only
  // between connections, and the finalizer uses conn().
  auto writer_lease = pool().acquire();
  ASSERT_TRUE(writer_lease);
  base::sqlite::Connection& writer = **writer_lease;
  // From here to the commit the writer holds the write lock, so the finalizer cannot begin its
  // transaction and has to be willing to wait longer than the sleep below.
  auto tx = base::sqlite::Transaction::begin_immediate(writer);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(
      writer.run("UPDATE acp_messages SET content = 'transcript\n\nError: boom', status = 'error' "
                 "WHERE id = 'm1'"));

  // Written by the thread and read only after the join, so it needs no lock.
  Result<std::uint64_t> changed = 0u;
  std::thread finalizer([&] { changed = finalize_streaming_messages(conn(), "t1", "late"); });
  // Give the finalizer the chance to read before the writer commits; the
  // outcome must not depend on whether it did.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The commit has to come before the join, since the finalizer waits for this lock and the join
  // waits for the finalizer.
  ASSERT_TRUE(tx->commit());
  finalizer.join();
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(*changed, 0u);
  EXPECT_EQ(value("SELECT status || '|' || content FROM acp_messages"),
            "error|transcript\n\nError: boom");
  // The writer changed only the message, and the finalizer found no streaming reply and left
  // before its thread update, so the status is still the fixture's.
  EXPECT_EQ(value("SELECT runtime_status FROM acp_threads WHERE id = 't1'"), "running");
}

}  // namespace
}  // namespace tarsk::core
