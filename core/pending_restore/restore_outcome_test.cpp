/*
 * Checks the outcome file from both ends: the exact bytes written, the record read back, the texts
 * that must be refused and the shortening of long ones. The tests work in a temporary home folder
 * and go through the real file, so writer, reader and size limits are exercised together.
 */
#include "core/pending_restore/restore_outcome.hpp"

#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::pending_restore {
namespace {

// The steps share one home and build on each other: every write replaces the file the step before
// it left.
TEST(RestoreOutcomeTest, KeptAndReadBackAsTheInterfaceReceivesIt) {
  tarsk::testing::TempDir home;
  EXPECT_EQ(read_restore_outcome(home.path()), std::nullopt);

  RestoreOutcomeRecord failed;
  failed.restore_id = "9b1d";
  failed.finished_at = "2026-03-01T10:00:00+00:00";
  failed.error = "IO error: No space left on device (os error 28)";
  failed.report_path = "/h/.pending-restore-error-x.json";
  ASSERT_TRUE(write_restore_outcome(home.path(), failed));
  // Pins key order, nulls and compact form, not just the values. The "error" piece needs the x
  // delimiter because its text contains )" and would end a plain raw string early.
  EXPECT_EQ(tarsk::testing::read_file(home.path() / kRestoreOutcomeFile),
            R"({"status":"failed","restoreId":"9b1d","finishedAt":"2026-03-01T10:00:00+00:00",)"
            R"x("error":"IO error: No space left on device (os error 28)",)x"
            R"("beforeRestoreBackupId":null,"reportPath":"/h/.pending-restore-error-x.json",)"
            R"("kept":null})");
  EXPECT_EQ(read_restore_outcome(home.path()), failed);
  // An earlier build's, without "kept".
  tarsk::testing::write_file(
      home.path() / kRestoreOutcomeFile,
      R"({"status":"failed","restoreId":"9b1d","finishedAt":"2026-03-01T10:00:00+00:00",)"
      R"x("error":"IO error: No space left on device (os error 28)",)x"
      R"("beforeRestoreBackupId":null,"reportPath":"/h/.pending-restore-error-x.json"})");
  EXPECT_EQ(read_restore_outcome(home.path()), failed);

  RestoreOutcomeRecord applied;
  applied.applied = true;
  applied.finished_at = "2026-03-01T10:05:00+00:00";
  applied.before_restore_backup_id = "b-1";
  ASSERT_TRUE(write_restore_outcome(home.path(), applied));
  EXPECT_EQ(read_restore_outcome(home.path()), applied);
  // The replaced file is the sole entry, so the atomic write left no temporary file beside it.
  EXPECT_EQ(tarsk::testing::names_in(home.path()),
            std::vector<std::string>{std::string(kRestoreOutcomeFile)});

  // What is not an outcome is none.
  static const char* const kNotOutcomes[] = {
      "",
      "[]",
      R"({"status":"maybe","restoreId":null,"finishedAt":"t","error":null,)"
      R"("beforeRestoreBackupId":null,"reportPath":null})",
      R"({"status":"applied","finishedAt":"t","error":null,"beforeRestoreBackupId":null,)"
      R"("reportPath":null})",
      R"({"status":"applied","status":"failed","restoreId":null,"finishedAt":"t","error":null,)"
      R"("beforeRestoreBackupId":null,"reportPath":null})",
  };
  // The cases are an empty text, a value that is no object, an unknown status, a missing
  // "restoreId" and a repeated "status".
  for (const char* text : kNotOutcomes) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_restore_outcome(text));
    tarsk::testing::write_file(home.path() / kRestoreOutcomeFile, text);
    EXPECT_EQ(read_restore_outcome(home.path()), std::nullopt);
  }
  // One byte over the limit.
  tarsk::testing::write_file(home.path() / kRestoreOutcomeFile,
                             std::string(kMaxRestoreOutcomeBytes + 1, ' '));
  EXPECT_EQ(read_restore_outcome(home.path()), std::nullopt);
}

// Texts of any length (the notes of thousands of folders kept) are
// shortened, at a character's start, so that the reader takes the file
// whole; a text at the bound is written as it is.
TEST(RestoreOutcomeTest, ItsTextsAreShortenedToWhatItsReaderTakes) {
  tarsk::testing::TempDir home;
  RestoreOutcomeRecord record;
  record.applied = true;
  record.finished_at = "2026-03-01T10:05:00+00:00";
  record.error = std::string(kMaxOutcomeTextBytes, 'e');
  // Longer than the whole file may be, so without shortening the write below would be refused.
  record.kept = std::string(kMaxRestoreOutcomeBytes, 'k') + "\xE6\x96\x87";
  ASSERT_TRUE(write_restore_outcome(home.path(), record));
  const auto text = tarsk::testing::read_file(home.path() / kRestoreOutcomeFile);
  EXPECT_LE(text.size(), kMaxRestoreOutcomeBytes);
  const auto read = read_restore_outcome(home.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->error, record.error);
  ASSERT_TRUE(read->kept);
  // The cut lands among one-byte k's, so nothing is stepped back over: the bound less three, plus
  // the three bytes of "…", is exactly the bound.
  EXPECT_EQ(read->kept->size(), kMaxOutcomeTextBytes);
  EXPECT_TRUE(read->kept->ends_with("k\xE2\x80\xA6"));
}

}  // namespace
}  // namespace tarsk::core::pending_restore
