/*
 * Exercises message removal against a real database and a documents directory on disk. The first
 * fixture adds helpers that store media rows with files and read state back as id lists or short
 * joined strings, so that one comparison covers several columns. Tests of single deletion,
 * reconciliation and full clearing build their own rows. The second fixture lays out one ten-row
 * conversation, in which the round tests trace exactly which rows go.
 */
#include "core/repo/conversation/message_removal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/media_sources.hpp"
#include "core/testing/message_store_fixture.hpp"
#include "core/types/content_markers.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using store_testing::Msg;
using Ids = std::vector<std::string>;

// JSON that breaks off inside an object, so reading the attachments fails.
const std::string kBadAttachments = "[{oops";

class MessageRemovalTest : public store_testing::MessageStoreTest {
 protected:
  // One level below the test directory, so a path such as ../outside.png leaves the documents root
  // but stays within the test's own files.
  fs::path root() const { return dir() / "docs"; }

  // A stored-file row and its file on disk.
  void add_stored(const std::string& id, const std::string& path) {
    // add_file alone makes just the database row; tests call it directly when the file should be
    // missing or replaced by something else.
    add_file(id, path);
    tarsk::testing::write_file(root() / path, "bytes of " + id);
  }
  // One of the two ways a message names a stored file: a media URL inside its content.
  static std::string url(const std::string& id) { return "![i](tarsk-media://stored/" + id + ")"; }
  // The other way: a JSON attachment list with a single entry, whose id is the stored-file id.
  static std::string attachment(const std::string& id) {
    return R"([{"id":")" + id + R"(","file_type":"image/png","file_name":"a.png",)" +
           R"("file_path":"images/)" + id + R"(.png","file_size":1}])";
  }
  // Ties within a second are broken by id here, not by the conversation order, so expected lists
  // put b before c even where c was written first.
  Ids ids() { return column("SELECT id FROM messages ORDER BY created_at, id"); }
  Ids files() { return column("SELECT id FROM stored_files ORDER BY id"); }
  // What the full-text index finds for a word.
  Ids search(const std::string& word) {
    return column(
        "SELECT m.id FROM messages_fts f JOIN messages m ON m.rowid = f.rowid WHERE "
        "messages_fts MATCH '" +
        word + "' ORDER BY m.id");
  }
  void add_summary(const std::string& id) {
    exec(
        "INSERT INTO conversation_summaries (id, conversation_id, summary_text, created_at, "
        "updated_at) VALUES ('" +
        id + "', 'c1', 's', 1, 1)");
  }
  // Both context columns are filled and updated_at is a fixed word, so a reset shows as two NULLs
  // and a changed timestamp would show too.
  void add_agent_session() {
    exec(
        "INSERT INTO agent_sessions (id, conversation_id, sdk_context_json, "
        "sdk_context_backup_json, created_at, updated_at) VALUES ('s1', 'c1', '{\"a\":1}', "
        "'{\"b\":2}', 'then', 'then')");
  }
  // The coalesce calls are needed because joining with NULL in SQL makes the whole text NULL.
  // After a reset the result reads NULL|NULL|then.
  std::string agent_context() {
    return value(
        "SELECT coalesce(sdk_context_json, 'NULL') || '|' || "
        "coalesce(sdk_context_backup_json, 'NULL') || '|' || updated_at FROM "
        "agent_sessions");
  }
  // Gives the count and whether updated_at has moved past 1000: 0|1 means no messages and a
  // touched conversation, 0|0 an untouched one.
  std::string counters() {
    return value(
        "SELECT message_count || '|' || (updated_at > 1000) FROM conversations WHERE id "
        "= 'c1'");
  }
};

// Each stored file stands for one case: named only by the doomed message in content or
// attachments, shared with another message, used by the tray icon setting, sharing a path with
// another row, or already missing on disk.
TEST_F(MessageRemovalTest, DeletingAMessageRemovesFilesOnlyItUsed) {
  add_stored("only", "images/only.png");
  add_stored("att", "images/att.png");
  add_stored("shared", "images/shared.png");
  add_stored("tray", "images/tray.png");
  // Two rows name the same path. Only twin is referenced by m1, so its row goes, while the file
  // must stay for twin2.
  add_stored("twin", "images/same.png");
  add_stored("twin2", "images/same.png");
  add_file("gone", "images/gone.png");  // its file is already missing
  // The setting holds a JSON string, hence the inner quotes. It is the only reference to this file
  // left after m1 is gone.
  ASSERT_TRUE(media_testing::set_tray_icon_row(conn(), R"("tray")"));
  add(Msg("m1", "user", 10)
          .content("doomed zebra " + url("only") + url("shared") + url("tray") + url("twin") +
                   url("gone"))
          .attachments(attachment("att")));
  add(Msg("m2", "user", 11).content("keeper " + url("shared")));
  // Shows that the index finds the word beforehand, so the empty result after the deletion means
  // something.
  ASSERT_EQ(search("zebra"), Ids{"m1"});

  ASSERT_TRUE(delete_message_with_media(conn(), root(), "m1"));

  EXPECT_EQ(ids(), Ids{"m2"});
  EXPECT_EQ(search("zebra"), Ids{});
  // twin2 stays although nothing references it: only ids named by the deleted message are
  // candidates.
  EXPECT_EQ(files(), (Ids{"shared", "tray", "twin2"}));
  EXPECT_FALSE(fs::exists(root() / "images/only.png"));
  EXPECT_FALSE(fs::exists(root() / "images/att.png"));
  EXPECT_TRUE(fs::exists(root() / "images/shared.png"));
  EXPECT_TRUE(fs::exists(root() / "images/tray.png"));
  EXPECT_TRUE(fs::exists(root() / "images/same.png"));  // twin2 still names it
  EXPECT_EQ(counters(), "0|0");                         // the conversation is not touched
}

TEST_F(MessageRemovalTest, DeletingRefusesUnknownIdsAndUnreadableAttachments) {
  add(Msg("m1", "user", 10).attachments(kBadAttachments));
  EXPECT_EQ(delete_message_with_media(conn(), root(), "nope"),
            std::unexpected(std::string("Message nope not found")));
  const auto refused = delete_message_with_media(conn(), root(), "m1");
  ASSERT_FALSE(refused);
  // Only the fixed part of the text is compared, as the rest comes from the JSON parser.
  EXPECT_TRUE(refused.error().starts_with(
      "Message m1 media references are invalid: Validation error: Invalid message attachments "
      "JSON while collecting media references: "))
      << refused.error();
  // The references are read before the deletion, so the refused message is still there.
  EXPECT_EQ(ids(), Ids{"m1"});
}

// v0 starts inactive beside the active v1, so deleting v1 must hand the active place to v0.
TEST_F(MessageRemovalTest, DeletingTheActiveVersionPromotesAnotherAndAUserMessageGoesAlone) {
  add(Msg("u", "user", 10));
  add(Msg("v0", "assistant", 11).parent("u").slot(0).active(false));
  add(Msg("v1", "assistant", 12).parent("u").slot(1));
  ASSERT_TRUE(delete_message_with_media(conn(), root(), "v1"));
  EXPECT_EQ(row_of("v0").is_active, 1);

  // Deleting a single message does not follow parent links, unlike clearing rounds: v0 stays and
  // keeps naming the parent that is gone.
  ASSERT_TRUE(delete_message_with_media(conn(), root(), "u"));
  EXPECT_EQ(ids(), Ids{"v0"});
  EXPECT_EQ(row_of("v0").parent_message_id, "u");
}

TEST_F(MessageRemovalTest, ReconcilingNamesEveryFileItCouldNotRemove) {
  add_file("d1", "images/d1.png");
  add_file("d2", "images/d2.png");
  // This path leads out of the documents root, so its removal is refused with a validation error
  // and the file outside must survive.
  add_file("out", "../outside.png");
  // Directories with content where the files should be cannot be removed.
  tarsk::testing::write_file(root() / "images/d1.png/x", "x");
  tarsk::testing::write_file(root() / "images/d2.png/x", "x");
  tarsk::testing::write_file(dir() / "outside.png", "x");

  // With no candidates the call succeeds and does nothing, leaving all three rows for the next
  // call.
  EXPECT_TRUE(reconcile_deleted_message_media(conn(), root(), {}));
  const auto result = reconcile_deleted_message_media(conn(), root(), {"d1", "d2", "out"});
  ASSERT_FALSE(result);
  const std::string prefix = "Stored-file rows were removed, but physical cleanup failed: ";
  // The outside path comes first in the joined list; the two directories follow, each after a
  // comma, which is what the searches below look for.
  EXPECT_TRUE(result.error().starts_with(prefix + "../outside.png: Validation error: "))
      << result.error();
  EXPECT_NE(result.error().find(", images/d1.png: "), std::string::npos);
  EXPECT_NE(result.error().find(", images/d2.png: "), std::string::npos);
  // The rows were dropped in a transaction committed before any file was tried, so they are gone
  // despite the three failures.
  EXPECT_EQ(files(), Ids{});
  EXPECT_TRUE(fs::exists(dir() / "outside.png"));
}

TEST_F(MessageRemovalTest, ReconcilingRollsBackWhenReferencesCannotBeRead) {
  add_file("f1", "images/f1.png");
  // The job's unparsable text makes the search for remaining references fail, which is the way
  // into the rollback branch.
  ASSERT_TRUE(media_testing::insert_drawing_job(conn(), "g1", std::nullopt, "not json"));
  const auto result = reconcile_deleted_message_media(conn(), root(), {"f1"});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to reconcile deleted message media: "));
  EXPECT_TRUE(result.error().ends_with("; rollback error: none")) << result.error();
  // The row of f1 is back, or was never dropped, because the transaction was rolled back.
  EXPECT_EQ(files(), Ids{"f1"});
}

// The second conversation shares the word quokka with the cleared one, so it shows that both the
// deletion and the index change stay within c1.
TEST_F(MessageRemovalTest, ClearingEverythingResetsSummariesCounterAndAgentContext) {
  add_stored("f1", "images/f1.png");
  add(Msg("s", "system", 5).content("quokka"));
  add(Msg("u", "user", 10).content(url("f1")));
  add_conversation("c2");
  add(Msg("other", "user", 10).in("c2").content("quokka"));
  add_summary("sum");
  add_agent_session();

  // The count covers message rows only, here s and u; the summary that goes with them is not
  // included.
  EXPECT_EQ(clear_conversation_messages(conn(), root(), "c1"), 2u);
  EXPECT_EQ(ids(), Ids{"other"});
  EXPECT_EQ(search("quokka"), Ids{"other"});
  EXPECT_EQ(value("SELECT count(*) FROM conversation_summaries"), "0");
  EXPECT_EQ(counters(), "0|1");
  // The reset empties both context columns but leaves updated_at of the session as it was.
  EXPECT_EQ(agent_context(), "NULL|NULL|then");
  EXPECT_EQ(files(), Ids{});
  EXPECT_FALSE(fs::exists(root() / "images/f1.png"));

  // Nothing left, or an unknown conversation: 0, no failure.
  EXPECT_EQ(clear_conversation_messages(conn(), root(), "c1"), 0u);
  EXPECT_EQ(clear_conversation_messages(conn(), root(), "unknown"), 0u);
}

TEST_F(MessageRemovalTest, ClearingWithAnUnreadableAttachmentListDeletesNothing) {
  add(Msg("u", "user", 10).attachments(kBadAttachments));
  add(Msg("a", "assistant", 11).parent("u"));
  add_agent_session();
  // The value 0 selects the full clearing here, not a call with zero rounds; both clearings must
  // refuse in the same way.
  for (int rounds : {0, 1}) {
    SCOPED_TRACE(rounds);
    const auto result = rounds == 0 ? clear_conversation_messages(conn(), root(), "c1")
                                    : clear_conversation_first_rounds(conn(), root(), "c1", 1);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Message u media references are invalid: "));
    EXPECT_EQ(ids(), (Ids{"u", "a"}));
    // Nothing was committed, so finish_clearing must leave the saved context alone.
    EXPECT_EQ(agent_context(), R"({"a":1}|{"b":2}|then)");
  }
}

// The counterpart of the test above: here the failure comes after the message deletion is
// committed, so the call reports an error and the context is reset all the same.
TEST_F(MessageRemovalTest, AFailedReconciliationStillResetsTheAgentContext) {
  add_file("f1", "images/f1.png");
  add(Msg("u", "user", 10).content(url("f1")));
  add_agent_session();
  ASSERT_TRUE(media_testing::insert_drawing_job(conn(), "g1", std::nullopt, "not json"));
  const auto result = clear_conversation_messages(conn(), root(), "c1");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to reconcile deleted message media: "));
  EXPECT_EQ(ids(), Ids{});
  EXPECT_EQ(agent_context(), "NULL|NULL|then");
}

// A conversation laid out in message order (created_at, then the order
// anchor and rowid: a reply version sorts after its question within a
// second, other rows in the order they were written):
//   s  system            t=1
//   u1 user              t=2   round 0
//   a1 reply to u1, v0   t=3   (inactive)
//   k  marker            t=3
//   u2 user              t=4   round 1
//   a2 reply to u2       t=5
//   a1b reply to u1, v1  t=6   (a late version, active)
//   c  user              t=7   (ties with b, written first) round 2
//   b  user              t=7   round 3
//   k2 marker            t=8
class FirstRoundsTest : public MessageRemovalTest {
 protected:
  void SetUp() override {
    // The base fixture must have set up the store before rows can be added; the assertion stops
    // here if that failed.
    ASSERT_NO_FATAL_FAILURE(MessageRemovalTest::SetUp());
    lay_out();
  }
  // Starts by emptying the tables and resetting the counters, so a test can call it again for each
  // case and begin from the same ten rows.
  void lay_out() {
    exec(
        "DELETE FROM messages; DELETE FROM conversation_summaries; DELETE FROM agent_sessions; "
        "UPDATE conversations SET message_count = 0, updated_at = 1000");
    add(Msg("s", "system", 1));
    add(Msg("u1", "user", 2).content("aardvark"));
    add(Msg("a1", "assistant", 3).parent("u1").slot(0).active(false));
    add(Msg("k", "assistant", 3).content(std::string(kContextCompressedMarker)));
    add(Msg("u2", "user", 4));
    add(Msg("a2", "assistant", 5).parent("u2"));
    add(Msg("a1b", "assistant", 6).parent("u1").slot(1));
    add(Msg("c", "user", 7));
    add(Msg("b", "user", 7));
    add(Msg("k2", "assistant", 8).content(std::string(kContextCompressedMarker)));
    add_summary("sum");
    add_agent_session();
  }
};

// With rounds 2 the third start, c, is the boundary: the seven rows ahead of it go and k2 joins as
// a marker, which makes 8. With rounds 3 the boundary is b, so c goes too and 9 are deleted.
TEST_F(FirstRoundsTest, RemovesWholeRoundsAndEveryMarker) {
  const struct {
    std::uint64_t rounds;
    std::uint64_t deleted;
    Ids kept;
  } cases[] = {
      {1, 6, {"u2", "a2", "b", "c"}},  // s, u1, a1, a1b, k, k2
      {2, 8, {"b", "c"}},
      {3, 9, {"b"}},
      {4, 10, {}},
      {99, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rounds);
    // Each case deletes rows, so the conversation is laid out afresh before the call.
    ASSERT_NO_FATAL_FAILURE(lay_out());
    EXPECT_EQ(clear_conversation_first_rounds(conn(), root(), "c1", c.rounds), c.deleted);
    EXPECT_EQ(ids(), c.kept);
    // All the kept rows are active in these cases, so their number equals the stored
    // message_count.
    EXPECT_EQ(counters(), std::to_string(c.kept.size()) + "|1");
    EXPECT_EQ(value("SELECT count(*) FROM conversation_summaries"), "0");
    EXPECT_EQ(agent_context(), "NULL|NULL|then");
  }
  EXPECT_EQ(search("aardvark"), Ids{});
}

// Covers the two early returns of the round clearing. Neither deletes rows or summaries or touches
// the conversation, yet both count as committed and so reset the agent context.
TEST_F(FirstRoundsTest, ZeroRoundsOrNoRoundStartChangesNothingButTheAgentContext) {
  EXPECT_EQ(clear_conversation_first_rounds(conn(), root(), "c1", 0), 0u);
  EXPECT_EQ(ids().size(), 10u);
  EXPECT_EQ(counters(), "0|0");
  EXPECT_EQ(value("SELECT count(*) FROM conversation_summaries"), "1");
  EXPECT_EQ(agent_context(), "NULL|NULL|then");

  // Takes away all four round starts and leaves six rows, among them both markers, which must
  // survive the call.
  exec("DELETE FROM messages WHERE role = 'user'");
  // Fills the context again, since the first call has already emptied it and a second reset would
  // otherwise not show.
  exec("UPDATE agent_sessions SET sdk_context_json = 'x'");
  EXPECT_EQ(clear_conversation_first_rounds(conn(), root(), "c1", 3), 0u);
  EXPECT_EQ(ids().size(), 6u);
  EXPECT_EQ(counters(), "0|0");
  EXPECT_EQ(value("SELECT count(*) FROM conversation_summaries"), "1");
  EXPECT_EQ(agent_context(), "NULL|NULL|then");
}

// f1 hangs on a1b, a late reply written after round 1 had begun, so its file goes only because
// replies follow their parent. f2 belongs to a2 in round 1 and must stay.
TEST_F(FirstRoundsTest, RemovedRoundsTakeTheirStoredFiles) {
  add_stored("f1", "images/f1.png");
  add_stored("f2", "images/f2.png");
  exec("UPDATE messages SET content = '" + url("f1") + "' WHERE id = 'a1b'");
  exec("UPDATE messages SET content = '" + url("f2") + "' WHERE id = 'a2'");
  EXPECT_EQ(clear_conversation_first_rounds(conn(), root(), "c1", 1), 6u);
  EXPECT_EQ(files(), Ids{"f2"});
  EXPECT_FALSE(fs::exists(root() / "images/f1.png"));
  EXPECT_TRUE(fs::exists(root() / "images/f2.png"));
}

}  // namespace
}  // namespace tarsk::core
