/*
 * Each test fills a real database file in a temporary folder with the rows a stopped run would
 * leave, writes the reply journal beside it, runs the recovery and compares the tables and the
 * captured log lines. The journal is written either through `ReplyJournal` or as raw JSON, and it
 * has to be on disk before the recovery reads it. The cases cover a mixed interruption and a
 * second run over the repaired data, replies with a kept storage error, a cut-off agent run with
 * its tool calls, and steps that fail.
 */
#include "app/startup/session_recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/commands/turns/turn_services.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/types/content_markers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using tarsk::testing::LogCapture;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SessionRecoveryTest : public ::testing::Test {
 protected:
  // Declared before the database, which is opened inside this folder: members are built in this
  // order and destroyed in reverse, so the pool goes before the folder does.
  testing::TempDir dir_;
  core::DbPool db_ = core::open_database((dir_.path() / "tarsk.db").string()).value();

  // A failed ASSERT leaves only this helper, not the test that called it; the test is still
  // reported as failed.
  void sql(const std::string& text) {
    auto lease = db_.acquire();
    ASSERT_TRUE(lease.has_value());
    auto done = (*lease)->execute(text);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  // Gives one string per row, which is why the queries below join several columns with `||` and
  // mostly sort by id.
  std::vector<std::string> column(const std::string& query) {
    auto lease = db_.acquire();
    return testing::query_column(**lease, query);
  }
};

TEST_F(SessionRecoveryTest, MarksInterruptedRepliesSessionsAndAgentTurns) {
  // The stored count of 3 covers u1, a1 and a2 but not a3, in line with the journal entries below.
  // m3 holds only white space and m4 nothing, to show how a streaming turn without real text is
  // treated.
  sql(R"(
    INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at)
      VALUES ('c1', 't', 'm', 'p', 1, 1);
    INSERT INTO messages (id, conversation_id, role, content, created_at, status)
      VALUES ('u1', 'c1', 'user', 'hi', 1, 'complete'),
             ('a1', 'c1', 'assistant', 'half an answer', 2, 'partial'),
             ('a2', 'c1', 'assistant', 'stopped by the user', 3, 'partial'),
             ('a3', 'c1', 'assistant', 'seen ![x](tarsk-inline://pending/p1)', 4, 'partial');
    UPDATE conversations SET message_count = 3 WHERE id = 'c1';
    INSERT INTO agent_sessions (id, conversation_id, runtime_status, created_at, updated_at)
      VALUES ('s1', 'c1', 'running', 'old', 'old'),
             ('s2', 'c1', 'waiting_approval', 'old', 'old'),
             ('s3', 'c1', 'idle', 'old', 'old');
    INSERT INTO acp_projects (id, name, root_path, created_at, updated_at) VALUES ('p1', 'p', '/', 'x', 'x');
    INSERT INTO acp_threads (id, project_id, agent_id, title, runtime_status, created_at, updated_at)
      VALUES ('t1', 'p1', 'ag', 't', 'running', 'old', 'old'),
             ('t2', 'p1', 'ag', 't', 'running', 'old', 'old'),
             ('t3', 'p1', 'ag', 't', 'running', 'old', 'old');
    INSERT INTO acp_messages (id, thread_id, role, content, status, created_at)
      VALUES ('m1', 't1', 'user', 'q', 'done', 'x'),
             ('m2', 't1', 'assistant', 'partial text', 'streaming', 'x'),
             ('m3', 't2', 'assistant', ' ' || char(10) || ' ', 'streaming', 'x'),
             ('m4', 't2', 'assistant', '', 'streaming', 'x'),
             ('m5', 't3', 'assistant', 'finished', 'done', 'x');
  )");
  // The previous run was streaming a1 (an agent's reply, counted when its
  // row was made) and a3 (a chat reply, counted once it ends); a2 is a
  // reply the user stopped.
  {
    // The block ends the journal object before the file is compared and recovered.
    ReplyJournal journal(dir_.path());
    journal.add("a3", ReplyCount::uncounted);
    journal.add("gone", ReplyCount::counted);
    journal.add("a1", ReplyCount::counted);
    journal.remove("gone");
  }
  // Entries come out in id order, not in the order they were added. A counted reply is a bare id,
  // an uncounted one an object, and the removed entry leaves no trace.
  EXPECT_EQ(testing::read_file(dir_.path() / "streaming-replies.json"),
            R"(["a1",{"id":"a3","uncounted":true}])");
  LogCapture log;
  recover_interrupted_work(db_, dir_.path());

  // The part after the colon is 1 when the old time stamp is untouched. s1 and s2 were reset and
  // stamped anew, while s3 was idle already and is not written to.
  EXPECT_THAT(
      column(
          "SELECT runtime_status || ':' || (updated_at = 'old') FROM agent_sessions ORDER BY id"),
      ElementsAre("idle:0", "idle:0", "idle:1"));
  // What the replies had streamed stays before the note, a pending image
  // marked failed; the chat reply is counted now.
  const std::string note = "\n\n<!-- tarsk-stream-error -->\n" + std::string(core::kStaleReplyNote);
  // a2 is just as "partial" as the others; being absent from the journal is what keeps it from
  // being failed.
  EXPECT_THAT(column("SELECT status || '|' || content FROM messages WHERE id IN ('a1', 'a2', "
                     "'a3') ORDER BY id"),
              ElementsAre("error|half an answer" + note, "partial|stopped by the user",
                          "error|seen ![x]([图片接收失败])" + note));
  // 3 plus one for a3. a1 was journaled as counted, so adding it again would give a wrong 5.
  EXPECT_THAT(column("SELECT message_count FROM conversations"), ElementsAre("4"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "streaming-replies.json"));
  // m2 keeps its text, with the error after a blank line. For m3 and m4 the error replaces the
  // blank content, so no empty lines lead it. Rows already done are left alone.
  EXPECT_THAT(
      column("SELECT status || '|' || content FROM acp_messages ORDER BY id"),
      ElementsAre("done|q", "error|partial text\n\nError: The previous Agent turn was interrupted",
                  "error|Error: The previous Agent turn was interrupted",
                  "error|Error: The previous Agent turn was interrupted", "done|finished"));
  // A running thread without a streaming reply keeps its status.
  EXPECT_THAT(
      column("SELECT runtime_status || ':' || (updated_at = 'old') FROM acp_threads ORDER BY id"),
      ElementsAre("error:0", "error:0", "running:1"));

  // The 2 are a1 and a3. The 3 are the messages m2, m3 and m4, not their two threads. With no tool
  // calls in the data, that step adds no line.
  EXPECT_THAT(log.starting_with("Marked stale"),
              ElementsAre("Marked stale partial assistant messages as failed count=2",
                          "Marked stale ACP turns as interrupted count=3"));

  // Nothing left: no lines at all.
  LogCapture again;
  // The journal is gone by now, so this also shows that a missing one is not reported as a
  // failure.
  recover_interrupted_work(db_, dir_.path());
  EXPECT_THAT(again.starting_with("Marked stale"), IsEmpty());
  EXPECT_THAT(again.starting_with("Failed to recover"), IsEmpty());
}

// A reply whose end could not be stored (a full disk) is marked failed with
// the storage error its journal entry keeps, and counted unless it was.
TEST_F(SessionRecoveryTest, AReplyWhoseEndCouldNotBeStoredIsMarkedWithWhy) {
  // The count of 1 stands for u1 alone; neither reply is in it yet, though a2 is journaled as
  // counted below.
  sql(R"(
    INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at,
                               message_count)
      VALUES ('c1', 't', 'm', 'p', 1, 1, 1);
    INSERT INTO messages (id, conversation_id, role, content, created_at, status)
      VALUES ('u1', 'c1', 'user', 'q', 1, 'complete'),
             ('a1', 'c1', 'assistant', 'Hel', 2, 'partial'),
             ('a2', 'c1', 'assistant', '', 3, 'partial');
  )");
  {
    ReplyJournal journal(dir_.path());
    journal.add("a1", ReplyCount::uncounted);
    // The failed entry takes the place of the one added for a1, so the id is listed once, while a2
    // gets an entry without having been added first.
    journal.keep_failed("a1", ReplyCount::uncounted, "Database error: database or disk is full");
    journal.keep_failed("a2", ReplyCount::counted, "Database error: disk I/O error");
  }
  EXPECT_EQ(testing::read_file(dir_.path() / "streaming-replies.json"),
            R"([{"id":"a1","uncounted":true,"error":"Database error: database or disk is full"},)"
            R"({"id":"a2","error":"Database error: disk I/O error"}])");
  recover_interrupted_work(db_, dir_.path());
  // The kept error stands where the general note would otherwise be. Unlike an empty ACP turn, the
  // empty a2 still gets the blank line before its marker.
  EXPECT_THAT(column("SELECT status || '|' || content FROM messages WHERE role = 'assistant' "
                     "ORDER BY id"),
              ElementsAre("error|Hel\n\n<!-- tarsk-stream-error -->\nDatabase error: database or "
                          "disk is full",
                          "error|\n\n<!-- tarsk-stream-error -->\nDatabase error: disk I/O error"));
  // 1 plus one for a1, which was uncounted; a2 adds nothing.
  EXPECT_THAT(column("SELECT message_count FROM conversations"), ElementsAre("2"));
}

// An agent run cut off by a crash: its reply reads "complete" while it runs,
// its tool calls were running or waiting for an approval.
TEST_F(SessionRecoveryTest, ACutOffAgentRunFailsItsReplyAndItsToolCalls) {
  // s1 was running, so c1 counts as cut off, while c2 has an idle session. t4 is an unfinished
  // call in that idle conversation and already carries an error text.
  sql(R"(
    INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at)
      VALUES ('c1', 't', 'm', 'p', 1, 1), ('c2', 't', 'm', 'p', 1, 1);
    INSERT INTO messages (id, conversation_id, role, content, created_at, status)
      VALUES ('a1', 'c1', 'assistant', 'working', 2, 'complete'),
             ('a2', 'c2', 'assistant', 'an earlier answer', 2, 'complete');
    INSERT INTO agent_sessions (id, conversation_id, runtime_status, created_at, updated_at)
      VALUES ('s1', 'c1', 'running', 'old', 'old'), ('s2', 'c2', 'idle', 'old', 'old');
    INSERT INTO tool_executions (id, conversation_id, server_id, tool_name, status, created_at,
                                 approval_status, error_message)
      VALUES ('t1', 'c1', '__agent_sdk__', 'Bash', 'running', 'x', NULL, NULL),
             ('t2', 'c1', '__agent_sdk__', 'Write', 'pending', 'x', 'pending', NULL),
             ('t3', 'c1', '__agent_sdk__', 'Read', 'success', 'x', NULL, NULL),
             ('t4', 'c2', 'srv', 'fetch', 'pending', 'x', NULL, 'its own error');
  )");
  // a2 of an idle session is listed too (its run ended before the journal
  // was written again): a complete reply outside a cut-off run stays.
  std::ofstream(dir_.path() / "streaming-replies.json") << R"(["a1", "a2"])";
  LogCapture log;
  recover_interrupted_work(db_, dir_.path());

  EXPECT_THAT(column("SELECT id || '|' || status || '|' || content FROM messages ORDER BY id"),
              ElementsAre("a1|error|working\n\n" + std::string(core::kStreamErrorMarker) + "\n" +
                              std::string(core::kStaleReplyNote),
                          "a2|complete|an earlier answer"));
  // t4 fails too, so a call is judged by its own status and not by its session. Its error text is
  // kept, and a missing approval stays missing; only the pending one of t2 is denied.
  EXPECT_THAT(column("SELECT id || '|' || status || '|' || IFNULL(approval_status, '-') || '|' || "
                     "IFNULL(error_message, '-') FROM tool_executions ORDER BY id"),
              ElementsAre("t1|failed|-|Tarsk was closed while this tool call was running",
                          "t2|failed|denied|Tarsk was closed while this tool call was running",
                          "t3|success|-|-", "t4|failed|-|its own error"));
  // The 1 is a1; the 3 are t1, t2 and t4.
  EXPECT_THAT(log.starting_with("Marked stale"),
              ElementsAre("Marked stale partial assistant messages as failed count=1",
                          "Marked stale tool calls as failed count=3"));
}

TEST_F(SessionRecoveryTest, AFailingStepIsLoggedAndTheNextStillRuns) {
  // Without these two tables both the session reset and the marking of replies fail, while the ACP
  // tables still hold one streaming turn to repair.
  sql(R"(
    DROP TABLE agent_sessions;
    DROP TABLE messages;
    INSERT INTO acp_projects (id, name, root_path, created_at, updated_at) VALUES ('p1', 'p', '/', 'x', 'x');
    INSERT INTO acp_threads (id, project_id, agent_id, title, runtime_status, created_at, updated_at)
      VALUES ('t1', 'p1', 'ag', 't', 'running', 'old', 'old');
    INSERT INTO acp_messages (id, thread_id, role, content, status, created_at)
      VALUES ('m1', 't1', 'assistant', '', 'streaming', 'x');
  )");
  {
    // The stream is closed at the end of the block, which puts the text on disk before the
    // recovery reads it.
    std::ofstream journal(dir_.path() / "streaming-replies.json");
    journal << R"(["a1"])";
  }
  LogCapture log;
  recover_interrupted_work(db_, dir_.path());
  // The prefix ends inside the quoted error, leaving the database's own wording open.
  auto failures = log.starting_with(
      "Failed to recover stale partial assistant messages error=\"Database error: ");
  // The failed session reset writes no line of its own, so the marking step accounts for this
  // single one.
  EXPECT_EQ(failures.size(), 1u);
  // The count is m1, repaired by the last step after the two failures.
  EXPECT_THAT(log.starting_with("Marked stale ACP turns"),
              ElementsAre("Marked stale ACP turns as interrupted count=1"));
}

}  // namespace
}  // namespace tarsk::app
