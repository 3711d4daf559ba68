/*
 * Tests the local backup store against a freshly migrated database and real files in a temporary
 * folder, by writing, listing, deleting and pruning backups and then comparing rows, files and
 * error texts. The fixture redirects the home and documents folders into that temporary folder, so
 * path placeholders resolve there. Some tests make real backups through the store; others insert
 * rows directly to control ids, times and paths. The last test stands apart from the fixture: it
 * builds an older database and merges rows into it as a restore would.
 */
#include "core/backup/local_backup_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/backup/backup_temporaries.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/remote_upload_record.hpp"
#include "core/file_store.hpp"
#include "core/path_vars.hpp"
#include "core/storage_paths.hpp"
#include "core/testing/backup_archives.hpp"
#include "core/testing/migrated_database.hpp"
#include "migration/migrator.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::names_in;
using tarsk::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Fixture for a migrated database whose home is `home` and whose documents root is `docs`, both
// under the test's temporary folder. The two overrides are process-wide settings, so TearDown has
// to clear them or the next test in the same process would resolve paths into a folder that is no
// longer its own.
class LocalBackupStoreTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    const std::string profile = (dir() / "home").string();
    // The lookup answers only HOME and reports every other variable as unset, so nothing from the
    // machine's real environment can steer where the app folder lies.
    set_known_folders_for_testing(std::make_shared<EnvironmentKnownFolders>(
        [profile](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "HOME") return profile;
          return std::nullopt;
        }));
    // `{{DOCUMENTS}}` in a stored path expands to this folder, and relative stored-file paths are
    // looked up below it.
    set_documents_root_override(dir() / "docs");
  }
  void TearDown() override {
    set_documents_root_override(std::nullopt);
    set_known_folders_for_testing(nullptr);
  }

  fs::path app_dir() const { return dir() / "home" / ".tarsk"; }
  fs::path folder() const { return app_dir() / "backups"; }

  // Inserts a row without making a backup, so a test can choose the time that decides the list
  // order. The checksum 'c' and size 42 describe no real file, and `home_id` is not set, which
  // leaves the row without a home. A path is stored exactly as given, placeholder or not.
  void insert(const std::string& id, const std::string& created_at,
              const std::optional<std::string>& file_path) {
    ASSERT_TRUE(conn()
                    .run("INSERT INTO backup_manifests (id, version, created_at, encrypted, "
                         "checksum, object_counts_json, source_app_version, file_path, file_size) "
                         "VALUES (?1, 'sqlite', ?2, 1, 'c', '{}', '0.0.1', ?3, 42)",
                         id, created_at, file_path)
                    .has_value());
  }
  // Some rows to count, and a stored file on disk.
  void fill() {
    // One conversation and two messages: different numbers, so swapped counts would show in the
    // object counts.
    exec(
        "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
        "VALUES ('c1', 't', 'm', 'p', 1, 1)");
    exec(
        "INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES "
        "('m1', 'c1', 'user', 'hi', 1), ('m2', 'c1', 'assistant', 'hello', 2)");
    stored_file("s1", "images/x.png", "png bytes");
  }
  // Writes the file and a record carrying its true hash and length, so that a bundle finds the
  // file matching its record. The path is relative to the documents root.
  void stored_file(const std::string& id, const std::string& path, const std::string& bytes) {
    write_file(dir() / "docs" / path, bytes);
    ASSERT_TRUE(conn()
                    .run("INSERT INTO stored_files (id, hash, original_name, mime_type, "
                         "size_bytes, storage_path) VALUES (?1, ?2, 'x', 'image/png', ?3, ?4)",
                         id, sha256_hex(bytes), static_cast<std::int64_t>(bytes.size()), path)
                    .has_value());
  }
  // Goes through the pool, as the store takes its own connection. The default token has no stop
  // source and so never stops the call.
  Result<BackupManifest> backup(std::string_view format, const fs::path& where,
                                std::stop_token stop = {}) {
    return create_local_backup(pool(), format, where, std::move(stop));
  }
};

TEST_F(LocalBackupStoreTest, ABundleHoldsASoundSnapshotAndItsStoredFiles) {
  fill();
  const auto made = backup("sqlite", folder());
  ASSERT_TRUE(made) << made.error().display();

  const auto files = names_in(folder());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], MatchesRegex("tarsk-backup-[0-9]{8}_[0-9]{6}-[0-9a-f]{8}\\.zip"));
  // The eight characters before ".zip" are the start of the id: the name has 13+15+1+8+4 = 41
  // characters, so the slice starts at 29 and takes 8. This ties a file to its row by eye.
  EXPECT_EQ(files[0].substr(files[0].size() - 12, 8), made->id.substr(0, 8));
  const fs::path bundle = folder() / files[0];
  EXPECT_EQ(made->version, "sqlite");
  EXPECT_EQ(made->file_path, bundle.string());
  // The row keeps a placeholder while the returned manifest has the full path, so the record still
  // fits when the home folder moves.
  EXPECT_EQ(value("SELECT file_path FROM backup_manifests"), "{{TARSK_HOME}}/backups/" + files[0]);
  EXPECT_EQ(made->checksum, sha256_file(bundle).value());
  EXPECT_EQ(made->file_size, static_cast<std::int64_t>(fs::file_size(bundle)));
  EXPECT_FALSE(made->encrypted);
  EXPECT_EQ(made->source_app_version, "0.0.1");
  // The fixture inserts no providers itself, so their number is read from the database instead of
  // being fixed here.
  EXPECT_EQ(made->object_counts_json, R"({"conversations":1,"messages":2,"providers":)" +
                                          value("SELECT COUNT(*) FROM providers") + "}");
  EXPECT_THAT(made->created_at, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"));

  // ElementsAre checks the order too: database first, then the metadata, then the documents.
  EXPECT_THAT(testing::bsdtar_names(bundle),
              ElementsAre("tarsk.db", "metadata.json", "documents/images/x.png"));
  EXPECT_EQ(testing::unzip_test(bundle), "");
  EXPECT_EQ(testing::zipfile_entry_bytes(bundle, "documents/images/x.png"), "png bytes");
  // The copy of the database is sound and holds the live rows.
  write_file(dir() / "restored.db", testing::zipfile_entry_bytes(bundle, "tarsk.db"));
  // The extracted copy is opened by the separate sqlite3 command line tool, so the check does not
  // lean on the program's own database code.
  const auto check =
      tarsk::testing::run_command(tarsk::testing::shell_quote(tarsk::testing::sqlite3_cli()) + " " +
                                  tarsk::testing::shell_quote((dir() / "restored.db").string()) +
                                  " 'PRAGMA integrity_check; SELECT COUNT(*) FROM messages; SELECT "
                                  "COUNT(*) FROM stored_files'");
  // One line per statement: the integrity check's "ok", the two messages, the one stored file.
  EXPECT_EQ(check.output, "ok\n2\n1\n");
}

// "json" is an export; a format no restore knows is refused before anything
// is written.
TEST_F(LocalBackupStoreTest, OnlyTheTwoFormatsAreWritten) {
  fill();
  for (int i = 0; i < 2; ++i) {
    const auto made = backup("json", folder());
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->version, "json");
    ASSERT_TRUE(made->file_path);
    // Fifteen characters of date and time: eight digits, an underscore, six digits.
    EXPECT_THAT(*made->file_path, MatchesRegex(".*/tarsk-backup-[0-9_]{15}-[0-9a-f]{8}\\.json"));
    EXPECT_EQ(made->checksum, sha256_file(*made->file_path).value());
  }
  // Made within the same second, they still have two names.
  EXPECT_EQ(names_in(folder()).size(), 2u);
  // Near misses of the two names: other case, a trailing space, an empty text. The format has to
  // match exactly.
  for (const char* format : {"zip", "foo", "", "SQLite", "JSON", "sqlite "}) {
    const auto refused = backup(format, dir() / "refused");
    ASSERT_FALSE(refused) << format;
    EXPECT_EQ(refused.error().display(), std::string("Validation error: Unknown backup format \"") +
                                             format +
                                             "\": the formats are \"sqlite\" and \"json\"");
  }
  // The folder itself is absent, which shows that the format is checked before the folder is
  // created. The two rows counted next are those of the exports above.
  EXPECT_FALSE(fs::exists(dir() / "refused"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM backup_manifests"), "2");
}

TEST_F(LocalBackupStoreTest, AFolderWithAQuoteInItsName) {
  fill();
  // The snapshot's path becomes a quoted SQL text in `VACUUM INTO`, so each of the three quotes
  // must be doubled: it's 'here' is written as it''s ''here''. Undoubled, the first one would end
  // the text early and the statement would fail.
  const fs::path quoted = dir() / "it's 'here'" / "backups";
  const auto made = backup("sqlite", quoted);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(testing::unzip_test(*made->file_path), "");
  EXPECT_EQ(names_in(quoted).size(), 1u);
}

TEST_F(LocalBackupStoreTest, AMissingStoredFileFailsTheBundleAndLeavesNothing) {
  fill();
  // Only the file goes; its record stays, so the bundle is asked for media it cannot read.
  fs::remove(dir() / "docs/images/x.png");
  const auto made = backup("sqlite", folder());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(), "Not found: Required backup media is missing: images/x.png");
  EXPECT_THAT(names_in(folder()), IsEmpty());
  EXPECT_EQ(value("SELECT COUNT(*) FROM backup_manifests"), "0");
  EXPECT_TRUE(backup("json", folder()));  // the export does not read the files
}

TEST_F(LocalBackupStoreTest, ABundleSweepsTheTemporariesOfAKilledOne) {
  const fs::path temporaries = backup_temporaries_dir(folder());
  // The lock, database copy and bundle share one run's id as their stem. No run under way owns
  // them, which is the condition for the sweep to take them.
  const std::string killed = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  write_file(temporaries / (killed + ".lock"), "");
  write_file(temporaries / (killed + ".db"), "copy");
  write_file(temporaries / (killed + ".zip"), "zip");
  // These two lie in the backup folder itself, not among the temporaries, and must survive even
  // though their names look like leftovers.
  write_file(folder() / "keep.migrating", "mine");
  write_file(folder() / "_s3_upload_tax-return-2024.zip", "mine too");
  const auto made = backup("sqlite", folder());
  ASSERT_TRUE(made) << made.error().display();
  const auto left = names_in(folder());
  ASSERT_EQ(left.size(), 3u);
  // Positions follow the sorted names: an underscore sorts before "k", and "k" before "t".
  EXPECT_EQ(left[0], "_s3_upload_tax-return-2024.zip");
  EXPECT_EQ(left[1], "keep.migrating");
  EXPECT_THAT(left[2], StartsWith("tarsk-backup-"));
}

// Before a restore takes it, the file must still be what its row records.
TEST_F(LocalBackupStoreTest, AStoppedBundleLeavesNothing) {
  fill();
  std::stop_source stop;
  // Requested before the call, so the outcome does not depend on timing: the bundle can never be
  // in place before the stop is seen.
  stop.request_stop();
  const auto made = backup("sqlite", folder(), stop.get_token());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(), "Gateway error: Backup stopped");
  EXPECT_THAT(names_in(folder()), IsEmpty());
}

TEST_F(LocalBackupStoreTest, ARowThatCannotBeWrittenTakesItsFileAlong) {
  // The row is inserted after the file has its final name, so a refused insert is the case where a
  // finished bundle must be removed again. The trigger's own text comes back as the database
  // error.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON backup_manifests BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  const auto made = backup("sqlite", folder());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(), "Database error: refused");
  EXPECT_THAT(names_in(folder()), IsEmpty());
}

TEST_F(LocalBackupStoreTest, FoldersAndSizes) {
  EXPECT_EQ(resolve_backup_dir(std::nullopt, "/b"), fs::path("/b/backups"));
  EXPECT_EQ(resolve_backup_dir(std::string(), "/b"), fs::path("/b/backups"));
  // Spaces and a relative path pass through unchanged; only an unset or empty setting falls back
  // to `backups` under the base.
  EXPECT_EQ(resolve_backup_dir(std::string(" rel "), "/b"), fs::path(" rel "));
  // A regular file stands where a parent folder is needed, so creating the folder must fail.
  write_file(dir() / "a-file", "x");
  EXPECT_THAT(create_backup_dir(dir() / "a-file" / "sub").error().display(),
              StartsWith("Gateway error: Failed to create backup directory: "));
  StoredFile bad;
  bad.id = "s9";
  bad.size_bytes = -1;
  // One bad record fails the whole list, and the error names s9, not the default record before it.
  EXPECT_EQ(media_entries_from_stored_files({StoredFile{}, bad}).error().display(),
            "Validation error: Stored-file size is invalid for backup: s9");
}

TEST_F(LocalBackupStoreTest, ListsNewestFirstWithPathsExpanded) {
  insert("old", "2026-01-01 00:00:00", std::nullopt);
  // No such file is ever written: listing expands the path without looking at the disk.
  insert("new", "2026-02-01 00:00:00", "{{DOCUMENTS}}/backups/b.zip");
  const auto listed = list_backup_manifests(conn()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "new");
  EXPECT_EQ(listed[0].file_path, (dir() / "docs" / "backups/b.zip").string());
  EXPECT_TRUE(listed[0].encrypted);
  EXPECT_EQ(listed[0].file_size, 42);
  EXPECT_EQ(listed[1].id, "old");
  EXPECT_EQ(listed[1].file_path, std::nullopt);
  // Equality covers every field, so reading one row and listing must build the same manifest.
  EXPECT_EQ(get_backup_manifest(conn(), "new").value(), listed[0]);
  EXPECT_EQ(get_backup_manifest(conn(), "x").error().display(), "Not found: BackupManifest x");

  // Two made in one second (their ids in the other order): the later first.
  insert("z-first", "2026-03-01 00:00:00", std::nullopt);
  insert("a-second", "2026-03-01 00:00:00", std::nullopt);
  EXPECT_EQ(list_backup_manifests(conn()).value()[0].id, "a-second");
  EXPECT_EQ(list_backup_manifests(conn()).value()[1].id, "z-first");
}

// Deletion removes a file only when it is a local backup of ours: a regular
// file with a backup's name. The row goes in every case.
TEST_F(LocalBackupStoreTest, DeletionRemovesOnlyBackupFilesThenTheRow) {
  const fs::path backup_file = dir() / "docs/backups/tarsk-backup-20260101_000000-aaaaaaaa.zip";
  const fs::path notes = dir() / "notes.txt";
  const fs::path link = dir() / "docs/backups/tarsk-backup-20260101_000000-bbbbbbbb.json";
  write_file(backup_file, "zip");
  write_file(notes, "mine");
  // The link has a backup's name but points at the notes, so only the check for a regular file
  // protects it, and following it would show as lost notes.
  fs::create_symlink(notes, link);
  insert("present", "2026-01-01 00:00:00",
         "{{DOCUMENTS}}/backups/" + backup_file.filename().string());
  insert("foreign", "2026-01-01 00:00:00", notes.string());
  insert("link", "2026-01-01 00:00:00", link.string());
  // A fitting name with no file behind it: a backup already removed by hand must not block
  // removing its row.
  insert("gone", "2026-01-01 00:00:00", (dir() / "tarsk-backup-removed-by-hand.zip").string());
  insert("none", "2026-01-01 00:00:00", std::nullopt);
  for (const char* id : {"present", "foreign", "link", "gone", "none"}) {
    EXPECT_TRUE(delete_backup_entry(conn(), id)) << id;
  }
  EXPECT_FALSE(fs::exists(backup_file));
  EXPECT_EQ(tarsk::testing::read_file(notes), "mine");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(list_backup_manifests(conn()).value().empty());
  // The first deletion took the row, so a second one reports NotFound instead of succeeding
  // silently.
  EXPECT_EQ(delete_backup_entry(conn(), "present").error().display(),
            "Not found: BackupManifest present");
}

TEST_F(LocalBackupStoreTest, PruningKeepsTheNewest) {
  for (int i = 1; i <= 5; ++i) {
    const std::string name =
        "tarsk-backup-2026010" + std::to_string(i) + "_000000-0000000" + std::to_string(i) + ".zip";
    // Five backups one day apart, b1 the oldest and b5 the newest, each with a real file so that
    // rows and files can be compared after the prune.
    write_file(folder() / name, "zip");
    insert("b" + std::to_string(i), "2026-01-0" + std::to_string(i) + " 00:00:00",
           (folder() / name).string());
  }
  // Five rows and five to keep leave no surplus. The rows have no home, which is what passing no
  // home id selects.
  EXPECT_EQ(prune_local_backups(conn(), 5, std::nullopt), 0u);
  EXPECT_EQ(prune_local_backups(conn(), 0, std::nullopt), 0u);  // no limit, never "delete all"
  // The backup just made stays, whatever the clock said when it was made.
  EXPECT_EQ(prune_local_backups(conn(), 3, std::nullopt, "b1"), 2u);
  // b1 takes one of the three places although it is the oldest, so b5 and b4 fill the other two,
  // and b3 and b2 are deleted.
  EXPECT_EQ(column("SELECT id FROM backup_manifests ORDER BY created_at DESC"),
            (std::vector<std::string>{"b5", "b4", "b1"}));
  EXPECT_EQ(names_in(folder()).size(), 3u);
  EXPECT_EQ(names_in(folder())[0], "tarsk-backup-20260101_000000-00000001.zip");
}

}  // namespace
}  // namespace tarsk::core

namespace tarsk::core {
namespace {

// The prune counts and deletes only this home's backups: the rows of
// another home (a copy's or a restore's history, "" for a home not known)
// are that home's, kept and listed as such until adopted. A backup written
// now records this home; rows from before homes had ids are claimed by the
// home that holds them.
TEST_F(LocalBackupStoreTest, PruningCountsOnlyThisHomesBackups) {
  const std::string home = "11111111-2222-4333-8444-555555555555";
  const std::string other = "99999999-8888-4777-8666-555555555555";
  set_this_home_id(home);
  // The home id is process-wide, and a failed ASSERT returns from the test early; the destructor
  // clears the id on that path as well.
  struct Reset {
    ~Reset() { set_this_home_id(std::nullopt); }
  } reset;
  for (int i = 1; i <= 6; ++i) {
    const std::string name =
        "tarsk-backup-2026010" + std::to_string(i) + "_000000-0000000" + std::to_string(i) + ".zip";
    write_file(folder() / name, "zip");
    insert("b" + std::to_string(i), "2026-01-0" + std::to_string(i) + " 00:00:00",
           (folder() / name).string());
  }
  exec("UPDATE backup_manifests SET home_id = '" + other + "' WHERE id IN ('b6', 'b4')");
  // An empty home id is a recorded value, unlike NULL. The claim that follows takes only the NULL
  // rows b1, b3 and b5 and leaves b2 alone.
  exec("UPDATE backup_manifests SET home_id = '' WHERE id = 'b2'");
  ASSERT_TRUE(claim_unowned_backups(conn(), home));
  EXPECT_EQ(column("SELECT id FROM backup_manifests WHERE home_id = '" + home + "' ORDER BY id"),
            (std::vector<std::string>{"b1", "b3", "b5"}));
  EXPECT_EQ(backup("sqlite", folder()).value().home_id, std::optional<std::string>(home));

  // This home's four (the new one, b5, b3, b1), three kept; b6, b4 and b2
  // stay another's.
  EXPECT_EQ(prune_local_backups(conn(), 3, home), 1u);
  // In LIKE, `_` stands for exactly one character, so this picks b1 to b6 and leaves out the new
  // backup with its long id. Only b1 is gone.
  EXPECT_EQ(column("SELECT id FROM backup_manifests WHERE id LIKE 'b_' ORDER BY id"),
            (std::vector<std::string>{"b2", "b3", "b4", "b5", "b6"}));
  // The five remaining numbered files and the new bundle.
  EXPECT_EQ(names_in(folder()).size(), 6u);
  // Adopted, they are this home's to prune.
  EXPECT_EQ(adopt_inherited_backups(conn(), home), 3u);
  // Adopting b2, b4 and b6 brings this home to six rows, so keeping three deletes three, files
  // included.
  EXPECT_EQ(prune_local_backups(conn(), 3, home), 3u);
  EXPECT_EQ(names_in(folder()).size(), 3u);
}

// A restored database of a version before homes had ids gets the column,
// its own rows are recorded as a home not known, the running program's rows
// keep their home; it gets the record of remote bundles too, the running
// home's rows in it, held to its bound; and the migrations later find both
// there.
TEST(RestoredBackupList, AnEarlierVersionsDatabaseGetsTheHomeColumnAndTheRecord) {
  tarsk::testing::TempDir dir;
  const fs::path file = dir / "old.zip";
  // Four bytes, matching the size and SHA-256 recorded in the row below. Without that match the
  // merge would drop the row.
  write_file(file, "old!");
  auto restored = tarsk::testing::open_test_database(dir / "restored.db");
  const auto list = migration::migration_list();
  const auto home_id = std::find_if(list.begin(), list.end(), [](const auto* step) {
    return step->name() == "m20261230_000001_add_backup_home_id";
  });
  // The index of the step that adds the column equals the number of steps before it, so running
  // that many stops just short of it and leaves a table without `home_id`.
  ASSERT_TRUE(migration::run_first_migrations_for_testing(
      restored, static_cast<std::size_t>(home_id - list.begin())));
  ASSERT_TRUE(restored.run(
      "INSERT INTO backup_manifests (id, version, checksum, source_app_version, file_path, "
      "file_size) VALUES ('old', 'sqlite', ?1, '0.0.1', ?2, 4)",
      sha256_hex("old!"), file.string()));
  // This row names no file and is still written: rows of the running program are taken as given,
  // and only those the restored database brings are checked against the disk.
  BackupManifestRow mine;
  mine.id = "mine";
  mine.version = "sqlite";
  mine.created_at = "2026-01-02 03:04:05";
  mine.checksum = "c";
  mine.source_app_version = "0.0.1";
  mine.home_id = "11111111-2222-4333-8444-555555555555";
  ASSERT_TRUE(keep_backups_in_restored_database(restored, {mine}));
  // `quote` tells an empty text from NULL, so `old=''` proves that the row was given the empty
  // home id and not merely left without one.
  EXPECT_EQ(tarsk::testing::query_value(
                restored,
                "SELECT group_concat(id || '=' || quote(home_id), ' ') FROM (SELECT * "
                "FROM backup_manifests ORDER BY id)"),
            "mine='11111111-2222-4333-8444-555555555555' old=''");
  const RemoteUploadScope scope{"webdav", "http://dav/backups/"};
  std::vector<RemoteBackupUploadRow> uploads;
  // Two more than the bound, so the merge has to drop some.
  for (std::size_t i = 0; i < kMaxRemoteUploadsPerTarget + 2; ++i) {
    uploads.push_back(remote_upload_row(scope, new_uuid(), "tarsk-backup-" + std::to_string(i), 1,
                                        mine.home_id.value(), upload_marker::kUpload,
                                        upload_state::kKept));
  }
  // Newest first, as the running home's record reads.
  ASSERT_TRUE(keep_remote_uploads_in_restored_database(restored, uploads));
  const auto kept = load_remote_uploads(restored, scope);
  ASSERT_TRUE(kept);
  // The list is cut to the bound from its old end: the first row given is still the first one read
  // back.
  ASSERT_EQ(kept->size(), kMaxRemoteUploadsPerTarget);
  EXPECT_EQ(kept->front().id, uploads.front().id);
  // The remaining migrations must cope with a column and a table that the merge has already added.
  EXPECT_TRUE(migration::run_pending_migrations(restored));
}

}  // namespace
}  // namespace tarsk::core
