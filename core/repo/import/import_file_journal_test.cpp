#include "core/repo/import/import_file_journal.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/file_store.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

class ImportFileJournalTest : public db_testing::MigratedDatabaseTest {
 protected:
  fs::path root() const { return dir() / "documents"; }
  fs::path journals() const { return dir() / "journals"; }
  std::size_t journal_count() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(journals(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  // Stores the bytes through a journal's hook, as an import does.
  StoreOutcome store(ImportFileJournal& journal, const std::string& bytes, const std::string& name,
                     const std::string& mime = "application/pdf") {
    auto stored = store_file_bytes(root(), bytes, name, mime, journal.hook());
    EXPECT_TRUE(stored) << stored.error().display();
    return *stored;
  }
  void add_stored_file_row(const StoreOutcome& stored) {
    exec("INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path) VALUES ('" +
         stored.hash.substr(0, 8) + "', '" + stored.hash + "', 'x', 1, '" + stored.storage_path +
         "')");
  }
};

// A run that is killed leaves its journal: the next start removes the files
// it wrote that no committed row names, keeps a file a row names (content
// shared with what was stored before, or a commit the kill came just after),
// and drops the journal. A file that was already there is never journaled.
TEST_F(ImportFileJournalTest, AReplayRemovesWhatAKilledRunWroteAndNothingARowNames) {
  const StoreOutcome before =
      *store_file_bytes(root(), "kept before", "old.pdf", "application/pdf");
  add_stored_file_row(before);
  StoreOutcome orphan, named, image;
  {
    auto journal = ImportFileJournal::begin(journals(), root());
    ASSERT_TRUE(journal) << journal.error().display();
    orphan = store(*journal, "orphan bytes", "a.pdf");
    named = store(*journal, "named bytes", "b.pdf");
    image = store(*journal, "image bytes", "c.png", "image/png");
    const StoreOutcome again = store(*journal, "kept before", "old.pdf");
    EXPECT_FALSE(again.newly_written);
    add_stored_file_row(named);
    // A write cut short leaves its temporary beside the name it was for.
    testing::write_file(root() / "files" /
                            ("." + fs::path(orphan.storage_path).filename().string() +
                             ".0123456789abcdef0123456789abcdef0123.migrating"),
                        "half");
  }  // gone without finishing: killed
  ASSERT_EQ(journal_count(), 1u);

  const ImportJournalReplay replay = replay_import_file_journals(conn(), journals());
  EXPECT_EQ(replay.journals, 1u);
  EXPECT_EQ(replay.removed_files, 2u);
  EXPECT_TRUE(replay.problems.empty());
  EXPECT_FALSE(fs::exists(root() / orphan.storage_path));
  EXPECT_FALSE(fs::exists(root() / image.storage_path));
  EXPECT_TRUE(fs::exists(root() / named.storage_path));
  EXPECT_TRUE(fs::exists(root() / before.storage_path));
  EXPECT_EQ(journal_count(), 0u);
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(root() / "files")) {
    left += 1;
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  EXPECT_EQ(left, 2u);
}

// A finished run leaves no journal; the journal of a run still going (its
// lock held) is passed over; a line cut short and paths that are not a
// bucket's own names are never acted on.
TEST_F(ImportFileJournalTest, LiveFinishedAndDamagedJournals) {
  StoreOutcome live_file;
  auto finished = ImportFileJournal::begin(journals(), root());
  ASSERT_TRUE(finished);
  store(*finished, "committed", "done.pdf");
  finished->finish();
  EXPECT_EQ(journal_count(), 0u);

  auto live = ImportFileJournal::begin(journals(), root());
  ASSERT_TRUE(live);
  live_file = store(*live, "in progress", "live.pdf");

  testing::write_file(root() / "outside.txt", "not the store's");
  testing::write_file(root() / "files" / "cut.pdf", "named by a cut line");
  testing::write_file(root() / "files" / ".hidden", "hidden");
  std::string root_hex;
  for (unsigned char c : fs::absolute(root()).string()) {
    static constexpr char kHex[] = "0123456789abcdef";
    root_hex += kHex[c >> 4];
    root_hex += kHex[c & 0x0f];
  }
  testing::write_file(journals() / "damaged.journal",
                      "tarsk import journal 1\nroot " + root_hex +
                          "\n../outside.txt\nfiles/../outside.txt\n/etc/passwd\nfiles/.hidden\n"
                          "backups/x.zip\nfiles/cut.pdf");
  testing::write_file(journals() / "not-a-journal.journal", "something else\n");

  const ImportJournalReplay replay = replay_import_file_journals(conn(), journals());
  EXPECT_EQ(replay.journals, 2u);
  EXPECT_EQ(replay.removed_files, 0u);
  EXPECT_TRUE(fs::exists(root() / "outside.txt"));
  EXPECT_TRUE(fs::exists(root() / "files" / "cut.pdf"));
  EXPECT_TRUE(fs::exists(root() / "files" / ".hidden"));
  EXPECT_TRUE(fs::exists(root() / live_file.storage_path));
  EXPECT_EQ(journal_count(), 1u);  // the live one

  live->finish();
  EXPECT_EQ(journal_count(), 0u);
}

}  // namespace
}  // namespace tarsk::core
