/*
 * Checks the validation, the choice of MIME type, the storing and the clean-up of attachments. The
 * first three tests call plain functions. The others run on a migrated database and go through
 * persist(), which gives each call its own transaction and, on failure, rolls back before it
 * cleans up. They then compare what has to agree afterwards: the rows in stored_files, the files
 * under root() and the list of newly written paths.
 */
#include "core/repo/media/attachment_persistence.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/file_store.hpp"
#include "core/testing/media_sources.hpp"
#include "core/testing/migrated_database.hpp"
#include "core/types/attachment_checks.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::write_file;

// Size and data both come from the same bytes, so this always builds a consistent input: "abc"
// gives size 3 and "YWJj". A test that needs a mismatch spells the struct out instead.
AttachmentInput input(const std::string& name, const std::string& type, const std::string& bytes) {
  return {name, type, bytes.size(), base::base64_encode(bytes)};
}

// The result is the offset of the marker, 2 for "xxDATA:Image/png". The slash belongs to the
// marker, and case is folded for ASCII only, so an accented letter in place of an "a" does not
// match.
TEST(AttachmentChecksTest, FindsTheMarkerInAnyAsciiCase) {
  EXPECT_EQ(find_data_image_uri("data:image/"), 0u);
  EXPECT_EQ(find_data_image_uri("xxDATA:Image/png"), 2u);
  EXPECT_EQ(find_data_image_uri("data:image"), std::nullopt);
  EXPECT_EQ(find_data_image_uri("data: image/"), std::nullopt);
  EXPECT_EQ(find_data_image_uri("dat\xc3\xa1:image/"), std::nullopt);
}

TEST(AttachmentChecksTest, ValidationTextsNameTheFirstBadInput) {
  const AttachmentInput good = input("a.png", "image/png", "abc");
  EXPECT_EQ(validate_attachment_metadata({}).value().size(), 0u);
  auto decoded = validate_attachment_metadata(std::vector{good}).value();
  EXPECT_EQ(decoded.front(), (std::vector<std::uint8_t>{'a', 'b', 'c'}));

  // "Attachment 1" counts from zero: the bad input stands second. "YWJj" decodes to the three
  // bytes of "abc", so a newline after it is symbol 10 at offset 4, dropping its last character
  // breaks the padding, and declaring 4 bytes is a mismatch.
  static const struct {
    AttachmentInput bad;
    const char* error;
  } cases[] = {
      {{"x", "DATA:IMAGE/png;base64", 0, ""}, "Attachment 1 metadata contains inline image data"},
      {{"data:image/png", "text/plain", 0, ""}, "Attachment 1 metadata contains inline image data"},
      {{"n.txt", "text/plain", 3, "YWJj\n"},
       "Invalid attachment base64 for n.txt: Invalid symbol 10, offset 4."},
      {{"n.txt", "text/plain", 3, "YWJ"}, "Invalid attachment base64 for n.txt: Invalid padding"},
      {{"n.txt", "text/plain", 4, "YWJj"},
       "Attachment size mismatch for n.txt: declared 4, decoded 3"},
  };
  // The last input is broken too (size 9, data "!"), so the expected text also proves that
  // checking stops at the first failure.
  for (const auto& c : cases) {
    const std::vector<AttachmentInput> inputs = {good, c.bad, {"later", "", 9, "!"}};
    EXPECT_EQ(validate_attachment_metadata(inputs).error(), CoreError::validation(c.error));
  }
}

TEST(AttachmentMimeTypeTest, Rule) {
  static const struct {
    const char* name;
    const char* declared;
    const char* recorded;
  } cases[] = {
      {"x.bin", " IMAGE/PNG ", "image/png"},
      {"photo.JPG", "", "image/jpeg"},
      {"notes.txt", "", "application/octet-stream"},
      {"notes.txt", "  ", "application/octet-stream"},
      {"notes.txt", "text/plain", "text/plain"},
      {"notes.txt", " Text/Plain ", "Text/Plain"},
      {"scan.png", "application/pdf", "image/png"},
  };
  // "scan.png" shows the order of the rules: the extension beats a declared type that is no image
  // type. " Text/Plain " shows that only image types are put in lower case.
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_mime_type(c.name, c.declared), c.recorded) << c.name << c.declared;
  }
}

class AttachmentPersistenceTest : public db_testing::MigratedDatabaseTest {
 protected:
  // The base set-up has to come first, because the insert goes through conn(). A failed assertion
  // here keeps the test body from running.
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    ASSERT_TRUE(media_testing::insert_media_parents(conn()));
  }
  // Only names the directory and does not create it; ABadInputWritesNothing relies on that when it
  // expects no such directory.
  fs::path root() const { return dir() / "docs"; }

  // One persist call in a transaction, committed on success and rolled back
  // (with the clean-up) on failure, as the chat layer runs it.
  Result<std::vector<Attachment>> persist(const std::vector<AttachmentInput>& inputs,
                                          std::vector<std::string>& written,
                                          std::optional<std::string> conversation = "c1") {
    auto tx = base::sqlite::Transaction::begin_immediate(conn());
    EXPECT_TRUE(tx);
    auto result = persist_attachment_file(conn(), root(), inputs, conversation, written);
    if (result) {
      EXPECT_TRUE(tx->commit());
    } else {
      // Rollback has to precede the clean-up: a file that a row still names is kept, so the failed
      // call's own rows would protect its files.
      EXPECT_TRUE(tx->rollback());
      EXPECT_TRUE(remove_unclaimed_attachment_files(conn(), root(), written).empty());
    }
    return result;
  }
  std::string rows() { return value("SELECT count(*) FROM stored_files"); }
};

TEST_F(AttachmentPersistenceTest, IdenticalInputsShareAFileButNotARow) {
  std::vector<std::string> written;
  auto attachments = persist({input("a.png", "", "png-bytes"), input("a.png", "", "png-bytes"),
                              input("notes.txt", "text/plain", "hello")},
                             written)
                         .value();
  ASSERT_EQ(attachments.size(), 3u);
  EXPECT_NE(attachments[0].id, attachments[1].id);
  EXPECT_EQ(attachments[0].file_path, attachments[1].file_path);
  EXPECT_TRUE(attachments[0].file_path.starts_with("images/")) << attachments[0].file_path;
  EXPECT_TRUE(attachments[2].file_path.starts_with("files/")) << attachments[2].file_path;
  // Three attachments but two paths: the second "a.png" found its file already stored, so nothing
  // new was written for it.
  EXPECT_EQ(written,
            (std::vector<std::string>{attachments[0].file_path, attachments[2].file_path}));
  EXPECT_EQ(attachments[2].file_type, "text/plain");
  EXPECT_EQ(attachments[2].file_size, 5u);
  EXPECT_FALSE(attachments[2].data);
  EXPECT_EQ(value("SELECT original_name || ' ' || mime_type || ' ' || size_bytes || ' ' || "
                  "conversation_id FROM stored_files WHERE id = '" +
                  attachments[0].id + "'"),
            "a.png image/png 9 c1");

  // A later message with the same file reuses it and does not list it.
  std::vector<std::string> later;
  auto again = persist({input("a.png", "image/png", "png-bytes")}, later, std::nullopt).value();
  EXPECT_TRUE(later.empty());
  EXPECT_EQ(again[0].file_path, attachments[0].file_path);
  EXPECT_EQ(value("SELECT ifnull(conversation_id, 'NULL') FROM stored_files WHERE id = '" +
                  again[0].id + "'"),
            "NULL");
}

// "dHdv" decodes to three bytes against a declared 9. The valid "a.txt" before it must leave no
// trace either, not even the documents directory, since all inputs are checked before the first
// write.
TEST_F(AttachmentPersistenceTest, ABadInputWritesNothing) {
  std::vector<std::string> written;
  auto failed = persist({input("a.txt", "text/plain", "one"),
                         {"b.txt", "text/plain", 9, "dHdv"},
                         input("c.txt", "text/plain", "three")},
                        written);
  EXPECT_EQ(failed.error().display(),
            "Validation error: Attachment size mismatch for b.txt: declared 9, decoded 3");
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(rows(), "0");
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(AttachmentPersistenceTest, AFailedStoreRemovesOnlyTheFilesThisCallWrote) {
  std::vector<std::string> first;
  const auto kept = persist({input("kept.txt", "text/plain", "kept")}, first).value();
  // Other content already sits where the third input would go.
  const std::string blocked =
      storage_path_for("b.txt", "text/plain", sha256_hex(std::string_view("bee")));
  // The path depends on the hash of "bee", so other bytes at that place make the store report a
  // mismatch. They must survive, as this call did not write them.
  write_file(root() / blocked, "not bee");

  std::vector<std::string> written;
  auto failed = persist({input("new.txt", "text/plain", "fresh"),
                         input("kept.txt", "text/plain", "kept"), input("b.txt", "", "bee")},
                        written);
  EXPECT_EQ(failed.error(), CoreError::validation("Stored file hash mismatch at " + blocked));
  ASSERT_EQ(written.size(), 1u);  // the reused kept.txt is not listed
  EXPECT_FALSE(fs::exists(root() / written[0]));
  EXPECT_TRUE(fs::exists(root() / kept[0].file_path));
  EXPECT_EQ(tarsk::testing::read_file(root() / blocked), "not bee");
  // Only the row of the first call is left. The rows for "new.txt" and the reused "kept.txt" were
  // inserted before the third input failed, and went with the rollback.
  EXPECT_EQ(rows(), "1");
}

TEST_F(AttachmentPersistenceTest, CleanUpKeepsClaimedFilesAndReportsEachProblem) {
  std::vector<std::string> first;
  const auto kept = persist({input("kept.txt", "text/plain", "kept")}, first).value();
  write_file(root() / "files" / "orphan.txt", "x");
  // One path of each kind: claimed by a row, outside the store, unclaimed, and never written. Only
  // the second gives a warning; a file that is already absent is no problem.
  const std::vector<std::string> paths = {kept[0].file_path, "../escape", "files/orphan.txt",
                                          "images/never-written.png"};
  EXPECT_EQ(remove_unclaimed_media_files(conn(), root(), paths),
            (std::vector<std::string>{"failed to remove ../escape: Validation error: Stored file "
                                      "path must be a direct child of images/ or files/"}));
  EXPECT_TRUE(fs::exists(root() / kept[0].file_path));
  EXPECT_FALSE(fs::exists(root() / "files" / "orphan.txt"));

  // Without the table no claim can be looked up, so each of the four paths gives a warning and the
  // claimed file stays: a failed lookup must not count as "unclaimed".
  exec("DROP TABLE stored_files");
  const auto warnings = remove_unclaimed_attachment_files(conn(), root(), paths);
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_TRUE(
      warnings[0].starts_with("failed to inspect " + kept[0].file_path + ": Database error: "))
      << warnings[0];
  EXPECT_TRUE(fs::exists(root() / kept[0].file_path));
}

}  // namespace
}  // namespace tarsk::core
