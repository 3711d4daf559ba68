/*
 * Covers the refusals, the successful removal and a failing delete, each through the public
 * function and then by looking at the rows that remain. The refusal texts are compared in full,
 * including the part about the rollback, so they also show that the transaction was undone without
 * an error.
 */
#include "core/repo/media/stored_file_force_removal.hpp"

#include <gtest/gtest.h>

#include "core/testing/media_sources.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using namespace media_testing;
using tarsk::testing::write_file;

class ForceRemovalTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // Runs after the base SetUp, which has to provide the connection first.
    ASSERT_TRUE(insert_media_parents(conn()));
  }
  fs::path root() const { return dir() / "docs"; }
  std::expected<void, std::string> remove(const std::string& id) {
    return force_remove_stored_file_record(conn(), root(), id);
  }
  // The fixed "none" at the end stands for a rollback that worked, so a failed one would break the
  // comparison.
  std::string refusal(const std::string& id, const std::string& error) {
    return "Failed to force-remove stored file record " + id + ": " + error +
           "; rollback error: none";
  }
  std::size_t rows() { return column("SELECT id FROM stored_files").size(); }
};

TEST_F(ForceRemovalTest, RefusalsLeaveEverythingInPlace) {
  // Neither "acp" nor "tray" gets a file on disk, so the reference alone must be what holds each
  // record back.
  ASSERT_TRUE(insert_stored_file_row(conn(), "acp", "images/acp.png"));
  ASSERT_TRUE(insert_stored_file_row(conn(), "tray", "images/tray.png"));
  ASSERT_TRUE(insert_stored_file_row(conn(), "here", "files/here.txt", "text/plain"));
  write_file(root() / "files/here.txt", "still here");
  ASSERT_TRUE(insert_acp_message(conn(), "a1", "look: tarsk-media://stored/acp"));
  // The setting is stored as JSON, hence the inner quotes around the id.
  ASSERT_TRUE(set_tray_icon_row(conn(), "\"tray\""));

  EXPECT_EQ(remove("acp").error(),
            refusal("acp",
                    "Validation error: Stored file acp is still referenced by an ACP "
                    "message"));
  EXPECT_EQ(remove("tray").error(), refusal("tray", "Validation error: tray_icon_in_use"));
  EXPECT_EQ(remove("gone").error(), refusal("gone", "Not found: StoredFile gone"));
  // A chat message does not hold a record back, but a file on disk does.
  ASSERT_TRUE(insert_message(conn(), "m1", "tarsk-media://stored/here"));
  EXPECT_EQ(remove("here").error(),
            refusal("here", "Validation error: Stored file here is still present on disk"));
  EXPECT_EQ(rows(), 3u);
  EXPECT_EQ(tarsk::testing::read_file(root() / "files/here.txt"), "still here");

  // One malformed agent message blocks every clean-up until it is repaired.
  ASSERT_TRUE(insert_acp_message(conn(), "a2", "", "[{]"));
  // The broken message names no file, and "here" was refused for another reason a moment ago. The
  // new error shows that agent messages are read before the disk is looked at.
  const std::string blocked = remove("here").error();
  EXPECT_TRUE(
      blocked.starts_with("Failed to force-remove stored file record here: Validation "
                          "error: Invalid ACP message a2 attachments JSON"))
      << blocked;
}

TEST_F(ForceRemovalTest, RemovesRecordsWhoseFileIsGone) {
  // Two records share one storage path; a chat message still shows the second.
  ASSERT_TRUE(insert_stored_file_row(conn(), "first", "images/shared.png"));
  // No file is written for either record, so the clean-up after the last removal has to accept a
  // path with nothing behind it.
  ASSERT_TRUE(insert_stored_file_row(conn(), "second", "images/shared.png"));
  ASSERT_TRUE(insert_message(conn(), "m1", "tarsk-media://stored/second"));

  // The second call stands in the failure message and runs only if the assertion fails, so a
  // success is not followed by another removal.
  ASSERT_TRUE(remove("first")) << remove("first").error();
  EXPECT_EQ(column("SELECT id FROM stored_files"), std::vector<std::string>{"second"});
  // The chat message naming this record does not stop the removal. It is also the last record on
  // the path, so this call goes on to the file clean-up.
  ASSERT_TRUE(remove("second"));
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(remove("second").error(), refusal("second", "Not found: StoredFile second"));
}

TEST_F(ForceRemovalTest, ADatabaseFailureRollsBack) {
  ASSERT_TRUE(insert_stored_file_row(conn(), "x", "images/x.png"));
  // The trigger aborts the delete itself, after all the checks have passed. Its text "kept" must
  // reach the user as the database error.
  exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON stored_files "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(remove("x").error(), refusal("x", "Database error: kept"));
  EXPECT_EQ(rows(), 1u);
}

}  // namespace
}  // namespace tarsk::core
