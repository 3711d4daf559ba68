/*
 * Runs the deletion against a test database and a docs folder below the fixture's directory, then
 * checks rows and files separately. The cases cover an unknown id, files shared by message or by
 * path, and a removal that fails after the commit.
 */
#include "core/repo/conversation/conversation_delete.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/testing/message_store_fixture.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using store_testing::Msg;

class ConversationDeleteTest : public store_testing::MessageStoreTest {
 protected:
  fs::path root() const { return dir() / "docs"; }
  void file_on_disk(const std::string& path) { tarsk::testing::write_file(root() / path, "bytes"); }
  std::string count(const std::string& sql) { return value("SELECT count(*) FROM " + sql); }
  std::expected<void, std::string> remove(const std::string& id) {
    return delete_conversation_records(conn(), root(), id);
  }
};

// The stored file here belongs to another conversation, so both its row and its bytes must come
// through the failed call.
TEST_F(ConversationDeleteTest, AnUnknownIdChangesNothing) {
  add_file("f1", "images/a.png");
  file_on_disk("images/a.png");
  EXPECT_EQ(remove("nope"), std::unexpected(std::string("Conversation nope not found")));
  EXPECT_EQ(count("stored_files"), "1");
  EXPECT_TRUE(fs::exists(root() / "images/a.png"));
}

// Four files of c1 meet four fates: own loses row and bytes, shared keeps both because u2 in c2
// still links it, twin loses its row but not the bytes that twin2 names too, and missing loses its
// row without an error for the absent file.
TEST_F(ConversationDeleteTest, OnlyFilesNothingElseNeedsAreRemoved) {
  add_conversation("c2");
  add(Msg("u1", "user", 1)
          .content("![](tarsk-media://stored/own) ![](tarsk-media://stored/shared)"));
  add(Msg("u2", "user", 1).in("c2").content("![](tarsk-media://stored/shared)"));
  add_file("own", "images/own.png");
  add_file("shared", "images/shared.png");
  add_file("twin", "images/twin.png");  // c1's row for a path that c2 also owns
  add_file("twin2", "images/twin.png", "c2");
  add_file("missing", "images/missing.png");  // its file is already gone
  for (const char* path : {"images/own.png", "images/shared.png", "images/twin.png"})
    file_on_disk(path);

  ASSERT_TRUE(remove("c1"));
  EXPECT_EQ(count("conversations WHERE id = 'c1'"), "0");
  EXPECT_EQ(count("messages WHERE conversation_id = 'c1'"), "0");
  EXPECT_EQ(column("SELECT id FROM stored_files ORDER BY id"),
            (std::vector<std::string>{"shared", "twin2"}));
  EXPECT_FALSE(fs::exists(root() / "images/own.png"));
  EXPECT_TRUE(fs::exists(root() / "images/shared.png"));
  EXPECT_TRUE(fs::exists(root() / "images/twin.png"));
  // The kept row no longer has an owner; it survives through the link in c2's message alone.
  EXPECT_EQ(value("SELECT ifnull(conversation_id, 'NULL') FROM stored_files WHERE id = 'shared'"),
            "NULL");
}

// Files go in path order, so a.png is removed, b.png fails and c.png is never tried.
TEST_F(ConversationDeleteTest, AFileThatCannotBeRemovedStopsTheCleanupAfterTheCommit) {
  add_file("a", "images/a.png");
  add_file("b", "images/b.png");
  add_file("c", "images/c.png");
  file_on_disk("images/a.png");
  file_on_disk("images/b.png/inside");  // a folder with content cannot be removed as a file
  file_on_disk("images/c.png");

  auto done = remove("c1");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with(
      "Conversation was deleted but backing file cleanup failed for images/b.png: IO error: "))
      << done.error();
  // The rows are gone although the call reported an error, since the commit came before the file
  // removal.
  EXPECT_EQ(count("conversations"), "0");
  EXPECT_EQ(count("stored_files"), "0");
  EXPECT_FALSE(fs::exists(root() / "images/a.png"));
  EXPECT_TRUE(fs::exists(root() / "images/c.png"));
}

}  // namespace
}  // namespace tarsk::core
