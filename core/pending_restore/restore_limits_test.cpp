#include "core/pending_restore/restore_limits.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/pending_restore/apply.hpp"
#include "core/pending_restore/replaced_home.hpp"
#include "core/pending_restore/restore_manifest.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::write_file;

constexpr std::string_view kRestoreId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// `text` made exactly `size` bytes: white space after a JSON value, or a
// longer last line.
std::string padded_json(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

// Each of the restore's own records is read up to its bound, and one byte
// more is refused unread (counting as a record that cannot be read, never
// as one that says nothing).
TEST(PendingRestoreRecordsTest, EachIsReadUpToItsBoundAndNoFurther) {
  tarsk::testing::TempDir dir;
  PendingRestoreManifest manifest;
  manifest.restore_id = std::string(kRestoreId);
  manifest.documents_root = (dir / "docs").string();
  manifest.files = {{"tarsk.db", std::string(64, 'a'), 1}};
  const fs::path staging = dir / "staging";
  const fs::path kept_home = dir / "home" / (".replaced-home-" + std::string(kRestoreId));
  const ApplyJournal journal{kApplyJournalVersion, std::string(kRestoreId), {true}, {0}};

  struct Record {
    const char* name;
    std::size_t bound;
    std::function<void(std::size_t)> write;
    std::function<std::string()> read;  // empty when read, else why not
  } const records[] = {
      {"manifest", kMaxManifestBytes,
       [&](std::size_t size) {
         write_file(staging / "manifest.json",
                    padded_json(pending_restore_manifest_json(manifest), size));
       },
       [&]() -> std::string {
         auto read = read_pending_restore_manifest(staging);
         return read ? "" : read.error().display();
       }},
      {"apply journal", kMaxApplyJournalBytes,
       [&](std::size_t size) {
         write_file(staging / "apply-journal.json", padded_json(apply_journal_json(journal), size));
       },
       [&]() -> std::string {
         auto read = read_apply_journal(staging / "apply-journal.json");
         return read ? "" : read.error().display();
       }},
      {"awaited folders", kMaxAwaitedFoldersBytes,
       [&](std::size_t size) {
         std::string text = "1\n/";
         text.resize(size - 1, 'a');
         write_file(kept_home / "awaited-folders", text + "\n");
       },
       [&]() -> std::string {
         const auto kept = kept_home_for_clean_up(dir / "home", kRestoreId);
         if (!kept.awaited) return kept.awaited.error().display();
         return kept.awaited->size() == 1 ? "" : "not the one folder";
       }},
  };
  for (const Record& record : records) {
    SCOPED_TRACE(record.name);
    record.write(record.bound);
    EXPECT_EQ(record.read(), "");
    record.write(record.bound + 1);
    EXPECT_NE(record.read().find("File too large"), std::string::npos) << record.read();
  }
}

}  // namespace
}  // namespace tarsk::core::pending_restore
