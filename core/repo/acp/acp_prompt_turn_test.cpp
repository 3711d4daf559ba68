/*
 * Runs begin_prompt_turn and rollback_prompt_turn against a migrated database and a documents root
 * inside the test's own directory. After a call the tests compare message rows, stored_files rows
 * and the files on disk, since a failed turn must leave all three as they were. A second turn is
 * refused while the first is open, so tests that need one finish the first by hand with SQL.
 * Failures are provoked by bad base64, an aborting trigger and a folder put where a file belongs.
 */
#include "core/repo/acp/acp_prompt_turn.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "core/repo/acp/acp_message_store.hpp"
#include "core/repo/acp/acp_workspace_store.hpp"
#include "core/storage_paths.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

class AcpPromptTurnTest : public db_testing::MigratedDatabaseTest {
 protected:
  // The base set-up comes first because the calls below use its connection and directory. The root
  // is redirected before a turn can write an attachment.
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    set_documents_root_override(root());
    project_ = create_project_record(conn(), "p", "/work/p", "project").value().id;
    thread_ = create_thread_record(conn(), project_, "agent", "t").value().id;
  }
  // The override outlives the fixture object, so without this reset a later test in the same
  // process would inherit this test's root.
  void TearDown() override { set_documents_root_override(std::nullopt); }
  fs::path root() const { return dir() / "docs"; }

  // The declared size is that of the raw bytes, not of their base64 text: "abc" gives size 3, so
  // size and data agree.
  static AttachmentInput file(const std::string& name, const std::string& bytes,
                              const std::string& type = "text/plain") {
    return {name, type, bytes.size(), base::base64_encode(bytes)};
  }
  // The argument follows FROM and may therefore carry a WHERE clause; the count comes back as
  // text, hence comparisons with "2".
  std::string count(const std::string& sql) { return value("SELECT count(*) FROM " + sql); }
  std::size_t files_on_disk() {
    std::size_t n = 0;
    // The fixture does not create the root, and iterating a missing directory would throw, so no
    // root counts as no files.
    if (!fs::exists(root())) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(root())) n += entry.is_regular_file();
    return n;
  }
  std::string status() {
    return value("SELECT runtime_status FROM acp_threads WHERE id = '" + thread_ + "'");
  }

  std::string project_, thread_;
};

TEST_F(AcpPromptTurnTest, StoresTheUserMessageThePlaceholderAndTheRunningStatus) {
  // The spaces around the prompt show that it is stored untrimmed.
  auto turn = begin_prompt_turn(conn(), thread_, "  hi  ", {});
  ASSERT_TRUE(turn) << turn.error().display();
  EXPECT_EQ(turn->user.content, "  hi  ");
  EXPECT_EQ(turn->user.status, "done");
  EXPECT_TRUE(turn->user.attachments.empty());
  EXPECT_EQ(turn->assistant.content, "");
  EXPECT_EQ(turn->assistant.status, "streaming");
  EXPECT_EQ(turn->assistant.role, "assistant");
  // The coalesce makes SQL NULL visible as text: a turn without attachments stores NULL, not an
  // empty JSON array.
  EXPECT_EQ(
      value("SELECT coalesce(attachments_json, 'NULL') FROM acp_messages WHERE role = 'user'"),
      "NULL");
  EXPECT_EQ(status(), "running");

  // A turn running, or a reply still streaming, refuses the next one.
  const std::vector<AttachmentInput> one{file("a.txt", "abc")};
  auto second = begin_prompt_turn(conn(), thread_, "again", one);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "Validation error: Cannot send another ACP prompt while one is running");
  // With the thread idle again, the reply row that still streams is the one remaining reason to
  // refuse.
  exec("UPDATE acp_threads SET runtime_status = 'idle'");
  second = begin_prompt_turn(conn(), thread_, "again", one);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "Validation error: Cannot send another ACP prompt while one is running");
  // Both rows belong to the first turn; the refused prompts left neither a message nor their
  // attachment.
  EXPECT_EQ(count("acp_messages"), "2");
  EXPECT_EQ(count("stored_files"), "0");
  EXPECT_EQ(files_on_disk(), 0u);
}

TEST_F(AcpPromptTurnTest, FailuresLeaveNoRowAndNoFile) {
  const std::vector<AttachmentInput> good{file("a.txt", "abc")};
  auto missing = begin_prompt_turn(conn(), "no-thread", "x", good);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: ACP thread no-thread");

  // The first attachment is valid and the second is not, so one bad entry must fail the whole
  // turn.
  const std::vector<AttachmentInput> bad{file("a.txt", "abc"), {"b.txt", "text/plain", 3, "@@@"}};
  auto invalid = begin_prompt_turn(conn(), thread_, "x", bad);
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().display().find("Invalid attachment base64 for b.txt"),
            std::string::npos);

  // A file stored before survives a failure after the store reused it; the
  // file this turn wrote does not.
  ASSERT_TRUE(begin_prompt_turn(conn(), thread_, "first",
                                std::vector<AttachmentInput>{file("old.txt", "old")}));
  // Both guards have to be lifted, the streaming reply and the running thread, before another turn
  // can begin.
  exec("UPDATE acp_messages SET status = 'done'");
  exec("UPDATE acp_threads SET runtime_status = 'idle'");
  // Exactly one file also proves that the two failed turns above left nothing behind.
  ASSERT_EQ(files_on_disk(), 1u);
  // Attachments are stored before the messages are inserted, so this trigger makes the turn fail
  // when its files already exist.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON acp_messages BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  // again.txt has the bytes of old.txt and reuses that stored file, while new.txt needs a file of
  // its own.
  const std::vector<AttachmentInput> two{file("again.txt", "old"), file("new.txt", "new")};
  auto refused = begin_prompt_turn(conn(), thread_, "x", two);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("refused"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(count("acp_messages"), "2");
  EXPECT_EQ(count("stored_files"), "1");
  EXPECT_EQ(files_on_disk(), 1u);
  EXPECT_EQ(status(), "idle");
}

TEST_F(AcpPromptTurnTest, RollbackRemovesTheTurnAndItsOwnFiles) {
  auto first = begin_prompt_turn(conn(), thread_, "a",
                                 std::vector<AttachmentInput>{file("shared.txt", "shared")});
  ASSERT_TRUE(first);
  exec("UPDATE acp_messages SET status = 'done'");
  exec("UPDATE acp_threads SET runtime_status = 'idle'");
  const std::vector<AttachmentInput> two{file("shared.txt", "shared"), file("own.txt", "own")};
  auto turn = begin_prompt_turn(conn(), thread_, "b", two);
  ASSERT_TRUE(turn) << turn.error().display();
  // Three attachments make two files, because both turns share the one with equal bytes.
  ASSERT_EQ(files_on_disk(), 2u);

  // A message of another thread with one of the ids is never touched.
  const auto other = create_thread_record(conn(), project_, "agent", "o").value().id;
  const auto foreign =
      insert_acp_message(conn(), other, "user", "x", "done", std::nullopt, std::nullopt).value().id;

  // This call pairs the turn's user message with a foreign id: the former is deleted, the latter
  // is left alone.
  EXPECT_EQ(rollback_prompt_turn(conn(), thread_, turn->user.id, foreign, "launch failed"),
            "launch failed");
  EXPECT_EQ(count("acp_messages WHERE id = '" + foreign + "'"), "1");
  // The user message is already gone by now; the rollback still removes the reply and reports no
  // extra error.
  EXPECT_EQ(
      rollback_prompt_turn(conn(), thread_, turn->user.id, turn->assistant.id, "launch failed"),
      "launch failed");
  EXPECT_EQ(count("acp_messages WHERE thread_id = '" + thread_ + "'"), "2");  // the first turn
  EXPECT_EQ(status(), "idle");
  EXPECT_EQ(files_on_disk(), 1u);
  EXPECT_TRUE(fs::exists(root() / first->user.attachments.at(0).file_path));
}

TEST_F(AcpPromptTurnTest, RollbackKeepsRunningForAnotherStreamingReplyAndToleratesADeletedThread) {
  auto turn = begin_prompt_turn(conn(), thread_, "a", {});
  ASSERT_TRUE(turn);
  // Inserted directly, since begin_prompt_turn would refuse a second reply while the first
  // streams.
  ASSERT_TRUE(insert_acp_message(conn(), thread_, "assistant", "", "streaming", std::nullopt,
                                 std::nullopt));
  EXPECT_EQ(rollback_prompt_turn(conn(), thread_, turn->user.id, turn->assistant.id, "x"), "x");
  EXPECT_EQ(status(), "running");

  exec("DELETE FROM acp_messages");
  exec("UPDATE acp_threads SET runtime_status = 'idle'");
  turn = begin_prompt_turn(conn(), thread_, "a", {});
  ASSERT_TRUE(turn);
  // Foreign keys are switched off so that the thread can vanish while its messages stay for the
  // rollback to delete.
  exec("PRAGMA foreign_keys = OFF");
  exec("DELETE FROM acp_threads");
  EXPECT_EQ(rollback_prompt_turn(conn(), thread_, turn->user.id, turn->assistant.id, "x"), "x");
  EXPECT_EQ(count("acp_messages"), "0");
}

TEST_F(AcpPromptTurnTest, AFailedFileRemovalIsReportedAfterTheCommit) {
  auto turn =
      begin_prompt_turn(conn(), thread_, "a", std::vector<AttachmentInput>{file("f.txt", "f")});
  ASSERT_TRUE(turn);
  const std::string path = turn->user.attachments.at(0).file_path;
  // A folder that is not empty in the file's place cannot be removed.
  fs::remove(root() / path);
  fs::create_directories(root() / path / "inside");
  const std::string text =
      rollback_prompt_turn(conn(), thread_, turn->user.id, turn->assistant.id, "boom");
  // Searching backwards from position 0 is a prefix test; the text after the path comes from the
  // system and is left open.
  EXPECT_EQ(
      text.rfind(
          "boom; ACP prompt rollback failed: Validation error: ACP database changes committed, "
          "but backing file cleanup failed: " +
              path + ": ",
          0),
      0u)
      << text;
  // The rows are gone although the file removal failed, because the removal runs after the commit.
  EXPECT_EQ(count("acp_messages"), "0");
}

}  // namespace
}  // namespace tarsk::core
