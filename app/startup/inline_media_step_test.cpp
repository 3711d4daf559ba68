/*
 * Runs the start-up step against a real database in a temporary directory, with a fake backup that
 * records its calls and returns a chosen outcome. The checks look at three things: the log lines
 * under the step's target, the stored message text and the scan mark in the settings table. One
 * test forks children that are killed during the scan, to show that the next run resumes from the
 * mark they left. The last one goes through the task class and its thread.
 */
#include "app/startup/inline_media_step.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "base/base64.hpp"
#include "core/storage_paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Eight bytes of PNG signature and three of filler. The length 11 is given explicitly, so the
// string does not depend on where a terminator would be found.
const std::string kPngUri =
    "data:image/png;base64," + base::base64_encode(std::string("\x89PNG\r\n\x1a\nxyz", 11));

class InlineMediaStepTest : public ::testing::Test {
 protected:
  // Declared before the pool, so it is destroyed after it and the database is closed before its
  // directory goes.
  testing::TempDir dir_;
  core::DbPool db_ = core::open_database((dir_.path() / "tarsk.db").string()).value();
  std::vector<std::string> backups_;  // "folder format" of each backup asked for

  // The override sends stored files and default backups into the temporary directory. The
  // conversation row gives the messages inserted later a parent.
  void SetUp() override {
    core::set_documents_root_override(dir_ / "docs");
    sql("INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
        "VALUES ('c1', 't', 'm', 'p', 1, 1)");
  }
  // The override outlives the fixture object unless it is cleared, and would point later tests at
  // a removed directory.
  void TearDown() override { core::set_documents_root_override(std::nullopt); }

  // A failed ASSERT returns from this helper only; the calling test records the failure but runs
  // on.
  void sql(const std::string& text) {
    auto lease = db_.acquire();
    ASSERT_TRUE(lease.has_value());
    auto done = (*lease)->execute(text);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  // The id and content are pasted into the statement as they are, so neither may contain a single
  // quote. Each message gets the same created_at; the tests rely on insertion order, not time.
  void add_message(const std::string& id, const std::string& content) {
    sql("INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES ('" + id +
        "', 'c1', 'user', '" + content + "', 1)");
  }
  std::string value(const std::string& query) {
    auto lease = db_.acquire();
    return testing::query_value(**lease, query);
  }
  // The returned function captures the fixture and appends to backups_ before giving its outcome,
  // so a backup that is made to fail is recorded too. No file is written.
  CreateLocalBackup backup(core::Result<std::string> outcome) {
    return [this, outcome](const core::DbPool&, const std::filesystem::path& folder,
                           std::string_view format) {
      backups_.push_back(folder.string() + " " + std::string(format));
      return outcome;
    };
  }
  // Keeps only the step's own target, so lines logged by the database or other code cannot upset
  // the exact comparisons.
  std::vector<std::string> step_lines(const tarsk::testing::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
      if (line.target == "tarsk_lib") out.push_back(line.message);
    return out;
  }
};

TEST_F(InlineMediaStepTest, NothingToMoveMakesNoBackupAndLogsNothing) {
  // The image stands inside a code fence, where it is text to be shown and no candidate for the
  // move.
  add_message("m1", "```\n![a](" + kPngUri + ")\n```");
  tarsk::testing::LogCapture log;
  run_inline_media_startup_step(db_, {}, backup(std::string("b1")));
  EXPECT_THAT(backups_, IsEmpty());
  EXPECT_THAT(step_lines(log), IsEmpty());
}

TEST_F(InlineMediaStepTest, BacksUpThenMovesAndLogsEachFailure) {
  add_message("good", "![a](" + kPngUri + ")");
  // This one counts as a candidate, because the scan takes it, but the move rejects its MIME type.
  // That gives candidate_count=2 before the moves and migrated=1 failed=1 after them.
  add_message("bad", "![a](data:image/jpg;base64,AAAA)");
  tarsk::testing::LogCapture log;
  run_inline_media_startup_step(db_, {}, backup(std::string("b1")));

  // With no backup_dir in the settings, the folder is the default one under the overridden
  // documents root.
  EXPECT_THAT(backups_, ElementsAre((dir_ / "docs" / "backups").string() + " sqlite"));
  EXPECT_THAT(
      step_lines(log),
      ElementsAre("Created backup before inline media migration backup_id=\"b1\" candidate_count=2",
                  "Historical inline media migration finished migrated=1 failed=1",
                  "Historical inline media message was left unchanged message_id=\"bad\" "
                  "error=\"Validation error: Unsupported inline image MIME type: image/jpg\""));
  EXPECT_THAT(value("SELECT content FROM messages WHERE id = 'good'"),
              StartsWith("![a](tarsk-media://stored/"));

  // The next start finds nothing left: no backup, no lines.
  log.clear();
  backups_.clear();
  // The bad message still holds its inline image, yet this run stays silent: the mark moved past
  // it when the first run finished.
  run_inline_media_startup_step(db_, {}, backup(std::string("b2")));
  EXPECT_THAT(backups_, IsEmpty());
  EXPECT_THAT(step_lines(log), IsEmpty());
}

TEST_F(InlineMediaStepTest, AFailedBackupSkipsTheMove) {
  add_message("good", "![a](" + kPngUri + ")");
  core::AppSettings settings;
  settings.backup_dir = (dir_ / "elsewhere").string();
  tarsk::testing::LogCapture log;
  run_inline_media_startup_step(
      db_, settings, backup(std::unexpected(core::CoreError::io("the backup disk is full"))));
  EXPECT_THAT(step_lines(log),
              ElementsAre("Skipped inline media migration because the safety backup failed "
                          "error=\"IO error: the backup disk is full\" candidate_count=1"));
  // The text must be untouched, since a message may change only after a backup has succeeded.
  EXPECT_EQ(value("SELECT content FROM messages WHERE id = 'good'"), "![a](" + kPngUri + ")");

  backups_.clear();
  // The failed run kept the mark, so the same message is found again and the backup is asked for
  // once more, in the folder from the settings.
  run_inline_media_startup_step(db_, settings, backup(std::string("b1")));
  EXPECT_THAT(backups_, ElementsAre((dir_ / "elsewhere").string() + " sqlite"));
}

TEST_F(InlineMediaStepTest, AStopEndsTheStepBeforeTheScanOrTheNextMove) {
  add_message("good", "![a](" + kPngUri + ")");
  tarsk::testing::LogCapture log;
  {
    std::stop_source stopped;
    stopped.request_stop();
    // The token is already stopped, so no piece is read and the step returns before it can write a
    // mark. That is why the run below still finds the message.
    run_inline_media_startup_step(db_, {}, backup(std::string("b1")), stopped.get_token());
    EXPECT_THAT(backups_, IsEmpty());
  }
  {
    // Stopped while the backup is written: no message is moved.
    std::stop_source stop;
    run_inline_media_startup_step(
        db_, {},
        [&](const core::DbPool&, const std::filesystem::path&, std::string_view) {
          // The stop arrives after the scan but before the first move. The backup still succeeds
          // and is logged, then the check at the top of the move loop ends the step.
          stop.request_stop();
          return core::Result<std::string>(std::string("b2"));
        },
        stop.get_token());
  }
  EXPECT_THAT(step_lines(log), ElementsAre("Created backup before inline media migration "
                                           "backup_id=\"b2\" candidate_count=1"));
  EXPECT_EQ(value("SELECT content FROM messages WHERE id = 'good'"), "![a](" + kPngUri + ")");
}

// A step leaves its mark on the last message, and the next start reads only
// what came after it: an image written into an earlier message behind the
// program's back is not read again, a new message's is. Once the marked
// message is gone, the next scan reads everything. A failed backup keeps
// the mark where it was.
TEST_F(InlineMediaStepTest, TheNextStartScansOnlyWhatCameAfterTheMark) {
  add_message("m1", "plain");
  add_message("m2", "plain too");
  const auto mark = [&] {
    return value("SELECT value FROM settings WHERE key = 'inline_media_scan_mark'");
  };
  run_inline_media_startup_step(db_, {}, backup(std::string("b1")));
  EXPECT_THAT(backups_, IsEmpty());
  // With nothing to move the mark goes to the end of the scan, here the second row. It stores the
  // id beside the rowid.
  EXPECT_EQ(mark(), R"({"rowid":2,"id":"m2"})");

  // Row 1 lies behind the mark at row 2, so only m3 should be seen by the next runs.
  sql("UPDATE messages SET content = '![a](" + kPngUri + ")' WHERE id = 'm1'");
  add_message("m3", "![a](" + kPngUri + ")");
  run_inline_media_startup_step(
      db_, {}, backup(std::unexpected(core::CoreError::io("the backup disk is full"))));
  // m3 was found, but the failed backup ended the step before the final mark, which therefore
  // still names m2.
  EXPECT_EQ(mark(), R"({"rowid":2,"id":"m2"})");
  tarsk::testing::LogCapture log;
  run_inline_media_startup_step(db_, {}, backup(std::string("b2")));
  // A count of 1 shows that the image now in m1 was not read.
  EXPECT_THAT(step_lines(log),
              ElementsAre("Created backup before inline media migration backup_id=\"b2\" "
                          "candidate_count=1",
                          "Historical inline media migration finished migrated=1 failed=0"));
  EXPECT_THAT(value("SELECT content FROM messages WHERE id = 'm3'"),
              StartsWith("![a](tarsk-media://stored/"));
  EXPECT_EQ(value("SELECT content FROM messages WHERE id = 'm1'"), "![a](" + kPngUri + ")");
  EXPECT_EQ(mark(), R"({"rowid":3,"id":"m3"})");

  // The mark names m3, which no longer exists, so the next run starts from the beginning and
  // reaches m1 after all.
  sql("DELETE FROM messages WHERE id = 'm3'");
  run_inline_media_startup_step(db_, {}, backup(std::string("b3")));
  EXPECT_THAT(value("SELECT content FROM messages WHERE id = 'm1'"),
              StartsWith("![a](tarsk-media://stored/"));
  // The end of the scan is now row 2, so the mark moves back from 3 to 2.
  EXPECT_EQ(mark(), R"({"rowid":2,"id":"m2"})");
}

// The real step in a child killed after a piece of its scan, again and
// again on one database: each kill leaves the mark on the last piece read
// while nothing to move was found, and the start after the last kill moves
// the image and marks the end.
TEST(InlineMediaScanKillTest, AKilledScanLeavesItsMarkWhereItHadRead) {
  // A plain TEST without the fixture, whose pool would be open across the fork; the override is
  // therefore set and cleared by hand.
  testing::TempDir dir;
  core::set_documents_root_override(dir / "docs");
  const std::string location = (dir.path() / "tarsk.db").string();
  // Opens and closes a pool around each use, so the parent holds no SQLite connection when it
  // forks; one carried into a child must not be used there. The lease is a temporary that lasts
  // until `use` has returned.
  const auto with_db = [&](const std::function<void(base::sqlite::Connection&)>& use) {
    auto pool = core::open_database(location).value();
    use(**pool.acquire());
  };
  with_db([](base::sqlite::Connection& conn) {
    ASSERT_TRUE(
        conn.execute("INSERT INTO conversations (id, title, model_id, provider_id, "
                     "created_at, updated_at) VALUES ('c1', 't', 'm', 'p', 1, 1)"));
    for (const char* id : {"m1", "m2", "m3", "m4", "m5", "m6"}) {
      // m5 is the fifth row, so with pieces of two rows the image falls in the third piece.
      const std::string content = std::string(id) == "m5" ? "![a](" + kPngUri + ")" : "plain";
      ASSERT_TRUE(
          conn.execute("INSERT INTO messages (id, conversation_id, role, content, "
                       "created_at) VALUES ('" +
                       std::string(id) + "', 'c1', 'user', '" + content + "', 1)"));
    }
  });
  const auto mark = [&] {
    std::string text;
    with_db([&](base::sqlite::Connection& conn) {
      text = testing::query_value(
          conn, "SELECT value FROM settings WHERE key = 'inline_media_scan_mark'");
    });
    return text;
  };
  // Reports success without writing anything, so the last run can go on to the move.
  const CreateLocalBackup no_backup = [](const core::DbPool&, const std::filesystem::path&,
                                         std::string_view) {
    return core::Result<std::string>(std::string("b1"));
  };
  // Each run goes on from the mark the killed one left, and is killed once
  // it has read one piece (two messages): the third finds the image and
  // keeps the mark before it.
  const std::string marks[] = {R"({"rowid":2,"id":"m2"})", R"({"rowid":4,"id":"m4"})",
                               R"({"rowid":4,"id":"m4"})"};
  for (const std::string& expected : marks) {
    SCOPED_TRACE(expected);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The kill setting changes only the child's copy of memory, so the parent can run the step
    // later without being killed. Should the child survive the step, _exit ends it without running
    // the parent's exit handlers or the rest of the tests, and the signal check below then fails.
    if (child == 0) {
      kill_inline_media_scan_after_for_testing(1);
      auto pool = core::open_database(location);
      if (pool) run_inline_media_startup_step(*pool, {}, no_backup, {}, 2);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Accepts death by SIGKILL alone; a normal exit would mean that the step never reached the
    // kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Read through a new pool once the child is gone, so it shows what had reached the database
    // before the kill.
    EXPECT_EQ(mark(), expected);
  }
  {
    // Runs in the parent with no kill set. It starts after row 4, finds m5 in the piece holding
    // rows 5 and 6, moves it and marks row 6.
    auto pool = core::open_database(location).value();
    run_inline_media_startup_step(pool, {}, no_backup, {}, 2);
  }
  with_db([](base::sqlite::Connection& conn) {
    EXPECT_THAT(testing::query_value(conn, "SELECT content FROM messages WHERE id = 'm5'"),
                StartsWith("![a](tarsk-media://stored/"));
  });
  EXPECT_EQ(mark(), R"({"rowid":6,"id":"m6"})");
  core::set_documents_root_override(std::nullopt);
}

TEST_F(InlineMediaStepTest, TheTaskRunsTheStepOnItsOwnThread) {
  add_message("good", "![a](" + kPngUri + ")");
  tarsk::testing::LogCapture log;
  InlineMediaStartupTask task(db_, {}, backup(std::string("b1")));
  // The minute is only an upper bound, as the wait returns once the step is done. It has to come
  // before stop(), which could otherwise cut the step short and lose the expected lines.
  ASSERT_TRUE(task.wait_until_done(std::chrono::seconds(60)));
  task.stop();
  // The second call finds the thread already joined and must return without harm, as must the
  // destructor's call after it.
  task.stop();
  EXPECT_THAT(step_lines(log),
              ElementsAre("Created backup before inline media migration backup_id=\"b1\" "
                          "candidate_count=1",
                          "Historical inline media migration finished migrated=1 failed=0"));
  EXPECT_THAT(value("SELECT content FROM messages WHERE id = 'good'"),
              StartsWith("![a](tarsk-media://stored/"));
}

}  // namespace
}  // namespace tarsk::app
