#include "core/pending_restore/apply.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "core/backup/bundle_verifier.hpp"
#include "core/file_store.hpp"
#include "core/pending_restore/replaced_home.hpp"
#include "core/pending_restore/restore_limits.hpp"
#include "core/pending_restore/restore_outcome.hpp"
#include "core/pending_restore/staging.hpp"
#include "core/testing/backup_archives.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;
using Kind = PendingRestoreOutcome::Kind;
using tarsk::testing::query_value;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

const std::string kOldKey(32, 'o');
const std::string kNewKey(32, 'k');

// A home folder with a live database (its last rows still in its -wal),
// master.key and stored files, and a staged restore of another data set.
struct ApplyScene {
  tarsk::testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path docs = dir / "docs";
  fs::path staging = home / ".pending-restore";

  explicit ApplyScene(bool settings_in_restored = true,
                      std::optional<std::string> restored_override = {},
                      StagingContext context = {}, std::optional<fs::path> docs_at = {}) {
    if (docs_at) docs = *docs_at;
    fs::create_directories(home);
    fs::create_directories(docs / "images");
    write_file(home / "master.key", kOldKey);
    write_file(docs / "images/old.png", "old image");
    // The user's own, which the restore does not name: they stay.
    write_file(docs / "images/mine.png", "mine");
    write_file(docs / "images/later/deep.png", "deep");
    make_live_database();
    const fs::path source = dir / "restored.db";
    fs::copy_file(db_testing::migrated_template_file(), source);
    {
      auto conn = tarsk::testing::open_test_database(source);
      EXPECT_TRUE(
          conn.execute("INSERT INTO settings VALUES ('row1', 'x'), ('row2', 'x'), "
                       "('row3', 'x')"));
      if (restored_override) {
        EXPECT_TRUE(conn.run("INSERT INTO settings VALUES ('documents_root_override', ?1)",
                             *restored_override));
      }
    }
    // One bundle per kind of restored database, made once (Python starts
    // slowly on a busy machine).
    static std::map<std::string, std::string> bundles;
    const std::string key = read_file(source);
    if (!bundles.contains(key)) {
      testing::write_py_zip(dir / "b.zip", {{"tarsk.db", key},
                                            {"metadata.json", "{}"},
                                            {"master.key", kNewKey},
                                            {"documents/images/old.png", "restored image"},
                                            {"documents/images/new.png", "new image"},
                                            {"documents/notes/x", "notes"},
                                            {"workspace/w.md", "workspace"}});
      bundles[key] = read_file(dir / "b.zip");
    } else {
      write_file(dir / "b.zip", bundles[key]);
    }
    auto staged = stage_pending_restore(dir / "b.zip", home, docs, context);
    EXPECT_TRUE(staged.has_value()) << staged.error().display();
    if (!settings_in_restored) drop_staged_settings();
  }

  // A staged database without a settings table (staging refuses one now;
  // the apply still must not take its documents root for granted).
  void drop_staged_settings() {
    {
      auto conn = tarsk::testing::open_test_database(staging / "payload/tarsk.db");
      EXPECT_TRUE(conn.execute("DROP TABLE settings; PRAGMA journal_mode=DELETE"));
    }
    auto manifest = read_pending_restore_manifest(staging);
    ASSERT_TRUE(manifest);
    for (const char* side : {"tarsk.db-wal", "tarsk.db-shm"})
      fs::remove(staging / "payload" / side);
    manifest->files = *list_restore_payload(staging / "payload");
    fs::remove(staging / "manifest.json");
    write_file(staging / "manifest.json", pending_restore_manifest_json(*manifest));
  }

  // 7 rows, 2 of them only in the -wal, with its -shm beside it.
  void make_live_database() {
    const fs::path db = home / "tarsk.db";
    const fs::path snap = dir / "snap";
    fs::create_directories(snap);
    fs::copy_file(db_testing::migrated_template_file(), db);
    auto conn = tarsk::testing::open_test_database(db);
    EXPECT_TRUE(
        conn.execute("INSERT INTO settings VALUES ('row1', 'x'), ('row2', 'x'), ('row3', 'x'), "
                     "('row4', 'x'), ('row5', 'x'); PRAGMA wal_checkpoint(TRUNCATE); "
                     "PRAGMA wal_autocheckpoint = 0; "
                     "INSERT INTO settings VALUES ('row6', 'x'), ('row7', 'x')"));
    for (const char* name : {"tarsk.db", "tarsk.db-wal", "tarsk.db-shm"})
      fs::copy_file(home / name, snap / name);
    conn = tarsk::testing::open_test_database(dir / "other.db");  // closes the live one
    for (const char* name : {"tarsk.db", "tarsk.db-wal", "tarsk.db-shm"}) {
      fs::remove(home / name);
      fs::copy_file(snap / name, home / name);
    }
  }

  // A record of the live database naming a stored file of these bytes.
  void record_live_file(const std::string& id, const std::string& path, const std::string& bytes) {
    auto live = tarsk::testing::open_test_database(home / "tarsk.db");
    EXPECT_TRUE(live.run(
        "INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path) VALUES "
        "(?1, ?2, ?3, ?4, ?3)",
        id, sha256_hex(bytes), path, static_cast<std::int64_t>(bytes.size())));
  }

  std::string rows() {
    auto conn = tarsk::testing::open_test_database(home / "tarsk.db");
    return query_value(conn, "SELECT count(*) FROM settings WHERE key LIKE 'row%'");
  }
  void expect_previous() {
    EXPECT_EQ(rows(), "7");
    EXPECT_EQ(read_file(home / "master.key"), kOldKey);
    EXPECT_EQ(read_file(docs / "images/old.png"), "old image");
    expect_own_files();
    EXPECT_FALSE(fs::exists(docs / "images/new.png"));
    EXPECT_FALSE(fs::exists(home / "workspace/w.md"));
    EXPECT_FALSE(fs::exists(docs / "notes/x"));
  }
  void expect_restored() {
    EXPECT_EQ(rows(), "3");
    auto conn = tarsk::testing::open_test_database(home / "tarsk.db");
    EXPECT_EQ(query_value(conn, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(read_file(home / "master.key"), kNewKey);
    EXPECT_EQ(read_file(docs / "images/old.png"), "restored image");
    EXPECT_EQ(read_file(docs / "images/new.png"), "new image");
    expect_own_files();
    EXPECT_EQ(read_file(home / "workspace/w.md"), "workspace");
    EXPECT_EQ(read_file(docs / "notes/x"), "notes");
  }
  void expect_own_files() {
    EXPECT_EQ(read_file(docs / "images/mine.png"), "mine");
    EXPECT_EQ(read_file(docs / "images/later/deep.png"), "deep");
  }
  // Nothing of the apply is left: no staging folder, no artifact.
  void expect_clean() {
    EXPECT_FALSE(fs::exists(staging));
    for (const fs::path& folder :
         {home, docs, docs / "images", docs / "notes", home / "workspace"}) {
      if (!fs::exists(folder)) continue;
      for (const auto& name : tarsk::testing::names_in(folder))
        EXPECT_EQ(name.find(".tarsk-restore-"), std::string::npos) << name;
    }
  }
  std::vector<std::string> quarantines() {
    std::vector<std::string> found;
    for (const auto& name : tarsk::testing::names_in(home))
      if (name.starts_with(".pending-restore.failed-") ||
          name.starts_with(".pending-restore-error-"))
        found.push_back(name);
    return found;
  }

  // The state a stopped apply leaves, built from the apply's own names:
  // the kept home of the replaced one, made first as the apply makes it;
  // every copy made beside its target (a folder's moved there); with
  // `journal`, the journal and the first `published` targets moved
  // (previous file or folder aside, the new one in place, and with
  // `carried` the user's own files of a folder into the new one); with
  // `marker`, the committed marker.
  // `version`: the journal's, and the plan it was written for.
  void interrupt(std::size_t published, bool journal, bool marker, bool carried = true,
                 std::uint32_t version = kApplyJournalVersion) {
    auto manifest = read_pending_restore_manifest(staging);
    ASSERT_TRUE(manifest);
    auto targets = plan_pending_restore_targets(home, staging, *manifest, version);
    ASSERT_TRUE(targets);
    const auto kept = keep_replaced_home(home, *manifest, *targets, docs);
    ASSERT_TRUE(kept && *kept) << (kept ? "none" : kept.error().display());
    std::vector<bool> existed;
    for (const auto& target : *targets)
      existed.push_back(target.tree ? fs::is_directory(target.target)
                                    : fs::is_regular_file(target.target));
    const auto artifacts = list_restore_artifacts(*targets, manifest->restore_id, existed);
    for (const auto& artifact : artifacts) {
      if (!artifact.migrating) continue;
      fs::create_directories(artifact.target.parent_path());
      if (artifact.tree)
        fs::rename(*artifact.source, *artifact.migrating);
      else
        fs::copy_file(*artifact.source, *artifact.migrating);
    }
    if (!journal) {
      write_file(staging / "apply-journal.json.migrating", "{\"ver");
      return;
    }
    write_file(staging / "apply-journal.json",
               apply_journal_json({version, manifest->restore_id, existed, {}}));
    for (std::size_t i = 0; i < published && i < artifacts.size(); ++i) {
      const RestoreArtifact& artifact = artifacts[i];
      if (artifact.existed) fs::rename(artifact.target, artifact.rollback);
      if (artifact.migrating) fs::rename(*artifact.migrating, artifact.target);
      if (artifact.tree && artifact.existed && carried) {
        const auto own = unlisted_tree_entries(artifact.rollback, *artifact.tree, false);
        ASSERT_TRUE(own);
        for (const auto& entry : *own)
          fs::rename(artifact.rollback / entry, artifact.target / entry);
      }
    }
    if (marker) write_file(staging / "committed", "");
  }
  std::size_t target_count() {
    auto manifest = read_pending_restore_manifest(staging);
    return plan_pending_restore_targets(home, staging, *manifest)->size();
  }

  // Applies as the program does, the clean-up left for later, with the old
  // image on record: the kept home's folder.
  fs::path applied_with_the_clean_up_left() {
    record_live_file("f1", "images/old.png", "old image");
    const std::string restore_id = read_pending_restore_manifest(staging)->restore_id;
    ApplyOptions options;
    options.clean_up_later = true;
    EXPECT_EQ(apply_pending_restore(home, options)->kind, Kind::Applied);
    return home / (".replaced-home-" + restore_id);
  }
  // The replaced images folders the apply put aside in the documents root.
  std::vector<std::string> images_aside() {
    std::vector<std::string> aside;
    for (const auto& name : tarsk::testing::names_in(docs))
      if (name.starts_with(".images.tarsk-restore-")) aside.push_back(name);
    return aside;
  }
};

TEST(PendingRestoreApplyTest, AppliesAndLeavesNothingBehind) {
  ApplyScene scene;
  // A folder put in place whole keeps the live one's permissions.
  ASSERT_EQ(::chmod((scene.docs / "images").c_str(), 0751), 0);
  const auto outcome = apply_pending_restore(scene.home);
  ASSERT_TRUE(outcome) << outcome.error();
  scene.expect_restored();
  EXPECT_EQ(fs::status(scene.docs / "images").permissions() & fs::perms::all,
            static_cast<fs::perms>(0751));
  EXPECT_EQ(outcome->kind, Kind::Applied);
  scene.expect_restored();
  scene.expect_clean();
  // The previous -wal was moved aside and deleted: never replayed.
  EXPECT_FALSE(fs::exists(scene.home / "tarsk.db-wal"));
  EXPECT_EQ(apply_pending_restore(scene.home)->kind, Kind::NotStaged);
}

// The reads start-up begins ahead of the apply are taken by the apply of
// the home they were begun for, and by no other: reads of another home's
// restore leave this one to read its own.
TEST(PendingRestoreApplyTest, ReadsBegunAheadServeOnlyTheirOwnHome) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own);
    ApplyScene scene;
    std::optional<ApplyScene> other;
    if (!own) other.emplace();
    PendingRestoreReads reads(own ? scene.home : other->home);
    ApplyOptions options;
    options.early_reads = &reads;
    const auto outcome = apply_pending_restore(scene.home, options);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, Kind::Applied);
    scene.expect_restored();
    scene.expect_clean();
    // The other home's restore is still staged, untouched.
    if (other) {
      EXPECT_EQ(apply_pending_restore(other->home)->kind, Kind::Applied);
      other->expect_restored();
    }
  }
}

// The payload's files become the live ones by linking, not copying; the
// payload is never written through a link, so that an apply stopped after
// publication can verify it and run again. A restore staged before staging
// recorded the documents root (the apply has to write it) gets a database
// file of its own first.
TEST(PendingRestoreApplyTest, ThePayloadIsLinkedIntoPlaceAndNeverWrittenThrough) {
  for (const bool staged_without_the_decision : {false, true}) {
    SCOPED_TRACE(staged_without_the_decision);
    ApplyScene scene;
    if (staged_without_the_decision) {
      {
        auto conn = tarsk::testing::open_test_database(scene.staging / "payload/tarsk.db");
        EXPECT_TRUE(conn.execute(
            "INSERT INTO settings VALUES ('documents_root_override', '\"/nowhere/docs\"'); "
            "PRAGMA journal_mode=DELETE"));
      }
      for (const char* side : {"tarsk.db-wal", "tarsk.db-shm"})
        fs::remove(scene.staging / "payload" / side);
      auto manifest = read_pending_restore_manifest(scene.staging);
      manifest->files = *list_restore_payload(scene.staging / "payload");
      fs::remove(scene.staging / "manifest.json");
      write_file(scene.staging / "manifest.json", pending_restore_manifest_json(*manifest));
    }
    const auto manifest = read_pending_restore_manifest(scene.staging);
    ASSERT_TRUE(manifest);
    const auto digest_of = [&](const std::string& path) {
      for (const auto& file : manifest->files)
        if (file.path == path) return file.sha256;
      return std::string();
    };
    // Names of our own for the payload's files, which outlive its folder.
    const fs::path watched_db = scene.dir / "watched.db";
    const fs::path watched_image = scene.dir / "watched.png";
    fs::create_hard_link(scene.staging / "payload/tarsk.db", watched_db);
    fs::create_hard_link(scene.staging / "payload/documents/images/new.png", watched_image);

    ASSERT_EQ(apply_pending_restore(scene.home)->kind, Kind::Applied);
    scene.expect_restored();
    scene.expect_clean();
    EXPECT_TRUE(fs::equivalent(watched_image, scene.docs / "images/new.png"));
    EXPECT_EQ(sha256_hex(read_file(watched_db)), digest_of("tarsk.db"));
    EXPECT_EQ(fs::equivalent(watched_db, scene.home / "tarsk.db"), !staged_without_the_decision);
    auto conn = tarsk::testing::open_test_database(scene.home / "tarsk.db");
    EXPECT_EQ(
        query_value(conn, "SELECT count(*) FROM settings WHERE key = 'documents_root_override'"),
        "0");
  }
}

// A documents root on another volume than the home folder (here a memory
// file system) cannot take links: its files are copied.
TEST(PendingRestoreApplyTest, ADocumentsRootOnAnotherVolumeGetsCopies) {
  const auto other_volume = tarsk::testing::temp_dir_on_another_volume();
  if (!other_volume) GTEST_SKIP() << "no other volume here";
  ApplyScene scene(true, {}, {}, other_volume->path() / "docs");
  const fs::path watched_image = scene.dir / "watched.png";
  fs::create_hard_link(scene.staging / "payload/documents/images/new.png", watched_image);
  ASSERT_EQ(apply_pending_restore(scene.home)->kind, Kind::Applied);
  scene.expect_restored();
  scene.expect_clean();
  EXPECT_FALSE(fs::equivalent(watched_image, scene.docs / "images/new.png"));
}

// The home a restore replaces is kept first, as a backup in the backup
// folder whose row the restored database lists: its database as it was
// (the rows only in its -wal included) and, since the restore brings
// another key, its key; restoring it gives the previous data back.
TEST(PendingRestoreApplyTest, TheReplacedHomeIsKeptAsABackupOfItsOwn) {
  ApplyScene scene;
  scene.record_live_file("f1", "images/old.png", "old image");
  // Two records of one file the restore does not bring (it stays live).
  scene.record_live_file("f2", "images/mine.png", "mine");
  scene.record_live_file("f3", "images/mine.png", "mine");
  const std::string restore_id = read_pending_restore_manifest(scene.staging)->restore_id;
  const auto outcome = apply_pending_restore(scene.home);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->kind, Kind::Applied);
  EXPECT_EQ(outcome->restore_id, restore_id);
  ASSERT_TRUE(outcome->replaced_home_backup_id);
  // The apply keeps the replaced home beside the restored one, linked, not
  // copied: the previous database is the very file that was live.
  const fs::path kept_home = scene.home / (".replaced-home-" + restore_id);
  EXPECT_EQ(read_file(kept_home / "master.key"), kOldKey);
  EXPECT_EQ(read_file(kept_home / "documents/images/old.png"), "old image");
  struct stat linked {};
  ASSERT_EQ(::stat((kept_home / "documents/images/old.png").c_str(), &linked), 0);
  EXPECT_EQ(linked.st_nlink, 1u) << "the live file it was linked to has been replaced";
  EXPECT_FALSE(
      fs::exists(scene.home / "backups" / ("tarsk-backup-before-restore-" + restore_id + ".zip")));

  // Once the program runs, it becomes a backup of its own, stored, with the
  // id the outcome named, listed in the live database.
  const fs::path kept =
      scene.home / "backups" / ("tarsk-backup-before-restore-" + restore_id + ".zip");
  {
    auto conn = tarsk::testing::open_test_database(scene.home / "tarsk.db");
    const auto written = write_kept_replaced_homes(scene.home, conn);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].backup_id, *outcome->replaced_home_backup_id);
    EXPECT_EQ(written[0].file, kept);
    EXPECT_EQ(query_value(conn,
                          "SELECT id || ' ' || version || ' ' || file_path || ' ' || "
                          "file_size || ' ' || checksum FROM backup_manifests"),
              *outcome->replaced_home_backup_id + " sqlite " + kept.string() + " " +
                  std::to_string(fs::file_size(kept)) + " " + sha256_hex(read_file(kept)));
    EXPECT_TRUE(write_kept_replaced_homes(scene.home, conn).empty());
  }
  EXPECT_FALSE(fs::exists(kept_home));
  EXPECT_EQ(tarsk::testing::names_in(scene.home / "backups"),
            std::vector<std::string>{kept.filename().string()});
  for (const auto& entry : testing::zipfile_entries(kept))
    EXPECT_TRUE(entry.find("|0|") != std::string::npos) << entry << " is not stored";
  const tarsk::testing::TempDir unpacked;
  ASSERT_TRUE(verify_backup_bundle(kept, unpacked / "payload"));
  EXPECT_EQ(read_file(unpacked / "payload/master.key"), kOldKey);
  EXPECT_EQ(read_file(unpacked / "payload/documents/images/old.png"), "old image");
  EXPECT_EQ(read_file(unpacked / "payload/documents/images/mine.png"), "mine");
  EXPECT_FALSE(fs::exists(unpacked / "payload/workspace"));
  auto conn = tarsk::testing::open_test_database(unpacked / "payload/tarsk.db");
  EXPECT_EQ(query_value(conn, "SELECT count(*) FROM settings WHERE key LIKE 'row%'"), "7");

  // Restoring the kept backup gives the previous home back.
  ASSERT_TRUE(stage_pending_restore(kept, scene.home, scene.docs));
  ASSERT_EQ(apply_pending_restore(scene.home)->kind, Kind::Applied);
  EXPECT_EQ(scene.rows(), "7");
  EXPECT_EQ(read_file(scene.home / "master.key"), kOldKey);
  EXPECT_EQ(read_file(scene.docs / "images/old.png"), "old image");
}

// The kept home is written as a backup that holds the replaced image.
void expect_kept_old_image(const fs::path& home) {
  auto conn = tarsk::testing::open_test_database(home / "tarsk.db");
  const auto written = write_kept_replaced_homes(home, conn);
  ASSERT_EQ(written.size(), 1u);
  const tarsk::testing::TempDir unpacked;
  ASSERT_TRUE(verify_backup_bundle(written[0].file, unpacked / "payload"));
  EXPECT_EQ(read_file(unpacked / "payload/documents/images/old.png"), "old image");
}

// Applied as the program applies: live and committed when the apply
// returns, the clean-up and the outcome left for `finish_applied_restore`;
// until then the kept home waits for the replaced folder.
TEST(PendingRestoreApplyTest, TheCleanUpLeftForLaterFinishesTheRestore) {
  ApplyScene scene;
  scene.record_live_file("f1", "images/old.png", "old image");
  const std::string restore_id = read_pending_restore_manifest(scene.staging)->restore_id;
  ApplyOptions options;
  options.clean_up_later = true;
  const auto outcome = apply_pending_restore(scene.home, options);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->kind, Kind::Applied);
  EXPECT_TRUE(outcome->clean_up_pending);
  scene.expect_restored();
  EXPECT_TRUE(fs::exists(scene.staging / "committed"));
  EXPECT_FALSE(read_restore_outcome(scene.home));
  {
    auto conn = tarsk::testing::open_test_database(scene.home / "tarsk.db");
    EXPECT_TRUE(write_kept_replaced_homes(scene.home, conn).empty()) << "not whole yet";
  }
  finish_applied_restore(scene.home);
  scene.expect_restored();
  scene.expect_clean();
  const auto told = read_restore_outcome(scene.home);
  ASSERT_TRUE(told);
  EXPECT_TRUE(told->applied);
  EXPECT_EQ(told->restore_id, restore_id);
  EXPECT_EQ(told->before_restore_backup_id, outcome->replaced_home_backup_id);
  finish_applied_restore(scene.home);  // nothing left to do
  expect_kept_old_image(scene.home);
}

// The commit's marker keeps what the clean-up needs of the plan, so that
// the clean-up does not read the manifest's list of every payload file; a
// marker without a plan it can trust (an earlier build's, empty; one
// damaged; one naming a folder that is not a plain name, or another
// restore) has the clean-up plan from the manifest, which finishes it the
// same way.
TEST(PendingRestoreApplyTest, TheCleanUpPlansFromTheMarkerOrElseTheManifest) {
  struct Case {
    const char* label;
    bool manifest_readable;
    std::function<void(nlohmann::json&)> edit;  // none: the marker's text replaced
    const char* text;
  } const cases[] = {
      {"the marker's plan, the manifest unreadable", false, [](nlohmann::json&) {}, nullptr},
      {"an earlier build's empty marker", true, nullptr, ""},
      {"a marker that is not a plan", true, nullptr, "{\"version\": 1"},
      {"a plan naming a folder outside the root", true,
       [](nlohmann::json& plan) { plan["folders"] = {"../images"}; }, nullptr},
      {"a plan naming a folder twice", true,
       [](nlohmann::json& plan) {
         plan["folders"] = {"images", "images"};
       },
       nullptr},
      {"a plan of another restore", true,
       [](nlohmann::json& plan) { plan["restore_id"] = "another"; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ApplyScene scene;
    scene.record_live_file("f1", "images/old.png", "old image");
    const std::string restore_id = read_pending_restore_manifest(scene.staging)->restore_id;
    ApplyOptions options;
    options.clean_up_later = true;
    const auto outcome = apply_pending_restore(scene.home, options);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(outcome->clean_up_pending);
    const fs::path marker = scene.staging / "committed";
    auto plan = nlohmann::json::parse(read_file(marker));
    ASSERT_EQ(plan["restore_id"], restore_id);
    ASSERT_EQ(plan["folders"], nlohmann::json({"images", "notes"}));
    const std::string text = c.edit ? (c.edit(plan), plan.dump(2)) : c.text;
    fs::remove(marker);
    write_file(marker, text);
    if (!c.manifest_readable) {
      fs::remove(scene.staging / "manifest.json");
      write_file(scene.staging / "manifest.json", "{");
    }
    finish_applied_restore(scene.home);
    scene.expect_restored();
    scene.expect_clean();
    const auto told = read_restore_outcome(scene.home);
    ASSERT_TRUE(told);
    EXPECT_TRUE(told->applied);
    EXPECT_EQ(told->restore_id, restore_id);
    expect_kept_old_image(scene.home);
  }
}

// The folder a restore replaces whole comes into the kept home after the
// commit; a start stopped before that finds the kept home waiting for it,
// and the next start's clean-up brings it, so the backup of the replaced
// home has the replaced files all the same.
TEST(PendingRestoreApplyTest, AStopAfterTheCommitStillKeepsTheReplacedFolder) {
  ApplyScene scene;
  scene.record_live_file("f1", "images/old.png", "old image");
  const auto manifest = read_pending_restore_manifest(scene.staging);
  ASSERT_TRUE(manifest);
  const auto targets = plan_pending_restore_targets(scene.home, scene.staging, *manifest);
  ASSERT_TRUE(targets);
  const auto kept = keep_replaced_home(scene.home, *manifest, *targets, scene.docs);
  ASSERT_TRUE(kept && *kept) << (kept ? "none" : kept.error().display());
  EXPECT_FALSE(fs::exists((*kept)->folder / "documents/images/old.png"));
  {
    auto conn = tarsk::testing::open_test_database(scene.home / "tarsk.db");
    EXPECT_TRUE(write_kept_replaced_homes(scene.home, conn).empty()) << "not whole yet";
  }
  scene.interrupt(scene.target_count(), true, true);
  // The first clean-up cannot bring it (a file stands where it goes): the
  // replaced folder stays for the next start.
  write_file((*kept)->folder / "documents", "in the way");
  ASSERT_EQ(apply_pending_restore(scene.home)->kind, Kind::Applied);
  scene.expect_restored();
  EXPECT_TRUE(fs::exists(scene.staging));
  {
    auto conn = tarsk::testing::open_test_database(scene.home / "tarsk.db");
    EXPECT_TRUE(write_kept_replaced_homes(scene.home, conn).empty()) << "still not whole";
  }
  fs::remove((*kept)->folder / "documents");
  ASSERT_EQ(apply_pending_restore(scene.home)->kind, Kind::Applied);
  scene.expect_restored();
  scene.expect_clean();
  EXPECT_EQ(read_file((*kept)->folder / "documents/images/old.png"), "old image");
  expect_kept_old_image(scene.home);
}

// A live folder the restore replaces whole must make way for what the
// restore brings: anything in the way refuses the restore before anything
// moves.
TEST(PendingRestoreApplyTest, ALiveFolderInTheWayIsRefused) {
  struct Case {
    std::string label;
    std::function<void(const fs::path& docs)> make;
    std::function<std::string(const fs::path& docs)> error;
  };
  const std::vector<Case> cases = {
      {"a folder where a file comes",
       [](const fs::path& docs) { fs::create_directories(docs / "images/new.png/x"); },
       [](const fs::path& docs) {
         return "Validation error: Restore target is not a file: " +
                (docs / "images/new.png").string();
       }},
      {"a file where the folder comes",
       [](const fs::path& docs) { write_file(docs / "notes", "x"); },
       [](const fs::path& docs) {
         return "Validation error: Restore target is not a directory: " + (docs / "notes").string();
       }},
      {"the folder is a link",
       [](const fs::path& docs) { fs::create_directory_symlink(docs / "images", docs / "notes"); },
       [](const fs::path& docs) {
         return "Validation error: Pending restore target traverses a symlink: " +
                (docs / "notes").string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ApplyScene scene;
    c.make(scene.docs);
    const auto outcome = apply_pending_restore(scene.home);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(outcome->kind, Kind::FailedSafely);
    EXPECT_EQ(outcome->error, c.error(scene.docs));
    EXPECT_EQ(scene.rows(), "7");
    EXPECT_EQ(read_file(scene.docs / "images/old.png"), "old image");
    scene.expect_own_files();
    for (const auto& name : tarsk::testing::names_in(scene.docs))
      EXPECT_EQ(name.find(".tarsk-restore-"), std::string::npos) << name;
  }
}

// A kept home whose backup cannot be written yet (its backup folder is gone
// and a file stands in its place) stays, with nothing listed, and is written
// with the id the outcome named at a later start.
TEST(PendingRestoreApplyTest, AKeptHomeThatCannotBeWrittenWaitsForALaterStart) {
  ApplyScene scene;
  const auto outcome = apply_pending_restore(scene.home);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(outcome->replaced_home_backup_id);
  fs::remove_all(scene.home / "backups");
  write_file(scene.home / "backups", "in the way");
  auto conn = tarsk::testing::open_test_database(scene.home / "tarsk.db");
  EXPECT_TRUE(write_kept_replaced_homes(scene.home, conn).empty());
  EXPECT_EQ(query_value(conn, "SELECT count(*) FROM backup_manifests"), "0");
  EXPECT_EQ(kept_replaced_home_backup_id(scene.home, *outcome->restore_id),
            outcome->replaced_home_backup_id);

  fs::remove(scene.home / "backups");
  const auto written = write_kept_replaced_homes(scene.home, conn);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].backup_id, *outcome->replaced_home_backup_id);
  EXPECT_EQ(query_value(conn, "SELECT id FROM backup_manifests"),
            *outcome->replaced_home_backup_id);
  EXPECT_EQ(kept_replaced_home_backup_id(scene.home, *outcome->restore_id), std::nullopt);
}

// The backup goes where the live database's backup_dir setting says; one
// that cannot be written there fails the restore before anything live is
// touched, and leaves no file of it behind.
TEST(PendingRestoreApplyTest, TheReplacedHomeGoesToItsBackupFolderOrTheRestoreFails) {
  {
    ApplyScene scene;
    const fs::path folder = scene.dir / "elsewhere" / "backups";
    {
      auto conn = tarsk::testing::open_test_database(scene.home / "tarsk.db");
      ASSERT_TRUE(conn.run("INSERT INTO settings VALUES ('backup_dir', ?1)",
                           "\"" + folder.string() + "\""));
    }
    ASSERT_EQ(apply_pending_restore(scene.home)->kind, Kind::Applied);
    auto conn = tarsk::testing::open_test_database(scene.home / "tarsk.db");
    EXPECT_EQ(write_kept_replaced_homes(scene.home, conn).size(), 1u);
    EXPECT_EQ(tarsk::testing::names_in(folder).size(), 1u);
    EXPECT_FALSE(fs::exists(scene.home / "backups"));
  }
  ApplyScene scene;
  write_file(scene.dir / "a-file", "x");
  {
    auto conn = tarsk::testing::open_test_database(scene.home / "tarsk.db");
    ASSERT_TRUE(conn.run("INSERT INTO settings VALUES ('backup_dir', ?1)",
                         (scene.dir / "a-file" / "backups").string()));
  }
  const auto outcome = apply_pending_restore(scene.home);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->kind, Kind::FailedSafely);
  EXPECT_TRUE(outcome->error.starts_with(
      "Gateway error: The data this restore replaces could not be kept: Failed to "
      "create backup directory: "))
      << outcome->error;
  scene.expect_previous();
  scene.expect_clean();
  for (const auto& name : tarsk::testing::names_in(scene.home))
    EXPECT_FALSE(name.starts_with(".replaced-home-")) << name;
}

// The room the replaced home's bundle needs counts a replaced stored file
// of a folder put in place whole with the size its record gives, and a
// file no record names with its own size: either, too large for the disk,
// refuses the restore before anything live moves.
TEST(PendingRestoreApplyTest, TheReplacedFoldersAreSizedByTheirRecordsOrTheirFiles) {
  constexpr std::int64_t kHuge = std::int64_t{1} << 42;  // 4 TiB
  // The records of none, one or both of the files the restore brings
  // into images (the live folder holds only old.png of them).
  for (const int recorded : {0, 1, 2}) {
    SCOPED_TRACE(::testing::Message() << recorded << " recorded");
    ApplyScene scene;
    if (fs::space(scene.dir.path()).available >= static_cast<std::uintmax_t>(kHuge))
      GTEST_SKIP() << "this disk has room for the bundle";
    if (recorded > 0) {
      auto live = tarsk::testing::open_test_database(scene.home / "tarsk.db");
      ASSERT_TRUE(live.run(
          "INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path) VALUES "
          "('f1', 'h', 'old.png', ?1, 'images/old.png')",
          kHuge));
      if (recorded > 1) {
        ASSERT_TRUE(live.run(
            "INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path) VALUES "
            "('f2', 'h2', 'new.png', 9, 'images/new.png')"));
      }
    } else {
      // A sparse file: its size, not its blocks.
      std::error_code ec;
      fs::resize_file(scene.docs / "images/old.png", static_cast<std::uintmax_t>(kHuge), ec);
      if (ec) GTEST_SKIP() << "no file that large here: " << ec.message();
    }
    const auto outcome = apply_pending_restore(scene.home);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(outcome->kind, Kind::FailedSafely);
    EXPECT_NE(outcome->error.find("Not enough free space"), std::string::npos) << outcome->error;
    EXPECT_EQ(scene.rows(), "7");
    EXPECT_EQ(read_file(scene.docs / "images/mine.png"), "mine");
    scene.expect_clean();
  }
}

// The restored database's documents_root_override row stays as it was when
// it says what staging decided (the root in use, in the form the settings
// store it; no root, as JSON null); one naming another root is replaced
// by the decided root as plain text.
TEST(PendingRestoreApplyTest, DocumentsRootOverrideRowIsKeptWhenItSaysTheDecision) {
  tarsk::testing::TempDir elsewhere;
  const std::string folder = fs::canonical(elsewhere.path()).string();
  const struct {
    std::string label;
    std::string stored;
    bool root_in_use_elsewhere;  // else the default root is in use
    std::string expected;
  } cases[] = {
      {"the root in use as JSON", "\"" + folder + "\"", true, "\"" + folder + "\""},
      {"the root in use as plain text", folder, true, folder},
      {"JSON null", "null", false, "null"},
      {"another root", "\"/nowhere/docs\"", true, folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ApplyScene scene(
        true, c.stored,
        c.root_in_use_elsewhere ? StagingContext{folder, {}, {}, {}, {}} : StagingContext{});
    ASSERT_EQ(apply_pending_restore(scene.home)->kind, Kind::Applied);
    auto conn = tarsk::testing::open_test_database(scene.home / "tarsk.db");
    EXPECT_EQ(query_value(conn, "SELECT value FROM settings WHERE key = 'documents_root_override'"),
              c.expected);
    if (c.root_in_use_elsewhere) {
      EXPECT_EQ(read_file(elsewhere.path() / "images/new.png"), "new image");
    }
  }
}

// Under a documents root that holds the home folder only the stored-file
// folders come back; the bundle's other documents could name the program's
// own files there.
TEST(PendingRestoreApplyTest, ARootHoldingTheHomeFolderGetsOnlyItsStoredFileFolders) {
  ApplyScene scene;
  fs::remove_all(scene.staging);
  ASSERT_TRUE(stage_pending_restore(scene.dir / "b.zip", scene.home, scene.dir.path()));
  ASSERT_EQ(apply_pending_restore(scene.home)->kind, Kind::Applied);
  EXPECT_EQ(read_file(scene.dir / "images/new.png"), "new image");
  EXPECT_FALSE(fs::exists(scene.dir / "notes"));
  EXPECT_EQ(scene.rows(), "3");
}

// Every state a stop can leave, at every publication index: the next start
// ends with the restore complete and nothing left over.
TEST(PendingRestoreApplyTest, RecoversEveryInterruptedState) {
  const std::size_t count = ApplyScene().target_count();
  ASSERT_EQ(count, 8u);  // 2 documents folders, 1 workspace file, key, 3 side files, database
  struct State {
    std::size_t published;
    bool journal;
    bool marker;
    bool carried = true;
    std::uint32_t version = kApplyJournalVersion;
  };
  std::vector<State> states = {{0, false, false}};
  for (std::size_t i = 0; i <= count; ++i) states.push_back({i, true, false});
  states.push_back({1, true, false, false});  // the user's own files still in the old folder
  states.push_back({count, true, true});
  // An earlier build's apply, file by file, stopped part-way and at its end.
  states.push_back({3, true, false, true, 1});
  states.push_back({10, true, true, true, 1});
  for (const auto& state : states) {
    SCOPED_TRACE(::testing::Message()
                 << "published " << state.published << " journal " << state.journal << " marker "
                 << state.marker << " carried " << state.carried << " version " << state.version);
    ApplyScene scene;
    scene.interrupt(state.published, state.journal, state.marker, state.carried, state.version);
    const auto outcome = apply_pending_restore(scene.home);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, Kind::Applied) << outcome->error;
    if (!state.marker) scene.expect_restored();
    scene.expect_clean();
  }
}

TEST(PendingRestoreApplyTest, CommittedStateOnlyCleansUp) {
  ApplyScene scene;
  scene.interrupt(scene.target_count(), true, true);
  // The payload is not looked at again.
  write_file(scene.staging / "payload/tarsk.db", "changed");
  ASSERT_EQ(apply_pending_restore(scene.home)->kind, Kind::Applied);
  EXPECT_EQ(read_file(scene.docs / "images/new.png"), "new image");
  scene.expect_clean();
}

// The clean-up renames the staging folder away before deleting it. A stop
// while it deletes leaves that folder (journal and manifest perhaps already
// gone), which the next start deletes without reading it as a restore.
TEST(PendingRestoreApplyTest, AStopWhileTheStagingFolderIsDeleted) {
  for (const bool staged_again : {false, true}) {
    SCOPED_TRACE(staged_again ? "with the next restore committed" : "nothing staged");
    ApplyScene scene;
    scene.interrupt(scene.target_count(), true, true);
    ASSERT_EQ(apply_pending_restore(scene.home)->kind, Kind::Applied);
    // A committed staging folder stopped part-way through its deletion.
    const fs::path removing = scene.home / ".pending-restore.removing";
    fs::create_directories(removing / "payload/documents/images");
    write_file(removing / "committed", "");
    write_file(removing / "payload/documents/images/new.png", "new image");
    if (staged_again) {
      ASSERT_TRUE(stage_pending_restore(scene.dir / "b.zip", scene.home, scene.docs));
      scene.interrupt(scene.target_count(), true, true);
    }
    const auto outcome = apply_pending_restore(scene.home);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, staged_again ? Kind::Applied : Kind::NotStaged);
    EXPECT_FALSE(fs::exists(removing));
    scene.expect_restored();
    scene.expect_clean();
    EXPECT_TRUE(scene.quarantines().empty());
  }
}

// A process killed as soon as the committed clean-up starts taking the
// staging folder apart (its journal leaves its place): the next start finds
// the restore complete and nothing left, whatever else the kill cut short.
TEST(PendingRestoreApplyTest, KilledDuringTheCleanUp) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ApplyScene scene;
    // Enough stored files that deleting the payload takes a while.
    for (int i = 0; i < 1000; ++i)
      write_file(scene.staging / "payload/documents/images" / ("i" + std::to_string(i) + ".png"),
                 "image");
    auto manifest = read_pending_restore_manifest(scene.staging);
    ASSERT_TRUE(manifest);
    manifest->files = *list_restore_payload(scene.staging / "payload");
    fs::remove(scene.staging / "manifest.json");
    write_file(scene.staging / "manifest.json", pending_restore_manifest_json(*manifest));
    // The restore went through all but its clean-up, which the child does
    // (a forked child runs no program, so it is not given the forward path,
    // whose bundle of the replaced home names the host).
    scene.interrupt(scene.target_count(), true, true);
    const fs::path journal = scene.staging / "apply-journal.json";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)apply_pending_restore(scene.home);
      ::_exit(0);
    }
    bool seen = false;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
      const bool present = fs::exists(journal);
      seen = seen || present;
      if (seen && !present) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
    }
    const auto outcome = apply_pending_restore(scene.home);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_NE(outcome->kind, Kind::FailedSafely) << outcome->error;
    scene.expect_restored();
    scene.expect_clean();
    EXPECT_TRUE(scene.quarantines().empty());
    EXPECT_FALSE(fs::exists(scene.home / ".pending-restore.removing"));
  }
}

TEST(PendingRestoreApplyTest, FailuresAreQuarantinedWithTheirReport) {
  struct Case {
    std::string label;
    std::function<void(ApplyScene&)> damage;
    std::string error;
    bool settings = true;
  };
  const std::vector<Case> cases = {
      {"payload changed",
       [](ApplyScene& s) { write_file(s.staging / "payload/master.key", std::string(32, 'x')); },
       "Validation error: Pending restore payload no longer matches its manifest"},
      {"payload changed, its size and time kept",
       [](ApplyScene& s) {
         const fs::path key = s.staging / "payload/master.key";
         const auto written = fs::last_write_time(key);
         write_file(key, std::string(32, 'x'));  // the same file: only its change time tells
         fs::last_write_time(key, written);
       },
       "Validation error: Pending restore payload no longer matches its manifest"},
      {"marker without journal", [](ApplyScene& s) { write_file(s.staging / "committed", ""); },
       "Validation error: Pending restore has a committed marker without a journal"},
      {"left-over rollback artifact",
       [](ApplyScene& s) {
         auto manifest = read_pending_restore_manifest(s.staging);
         write_file(restore_artifact_path(s.home / "tarsk.db", manifest->restore_id, 7,
                                          ArtifactKind::Rollback),
                    "x");
       },
       "Validation error: Unexpected restore rollback artifact: "},
      {"documents root became a link",
       [&](ApplyScene& s) {
         fs::rename(s.docs, s.dir / "docs-real");
         fs::create_symlink(s.dir / "docs-real", s.docs);
       },
       "Validation error: Pending restore target root is a symlink: "},
      {"override without a settings table (after publication)",
       [](ApplyScene& s) {
         auto manifest = read_pending_restore_manifest(s.staging);
         manifest->documents_root_override = manifest->documents_root;
         fs::remove(s.staging / "manifest.json");
         write_file(s.staging / "manifest.json", pending_restore_manifest_json(*manifest));
       },
       "Validation error: Restored database cannot persist its documents root because settings is "
       "missing",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ApplyScene scene(c.settings);
    c.damage(scene);
    const auto outcome = apply_pending_restore(scene.home);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(outcome->kind, Kind::FailedSafely);
    EXPECT_TRUE(outcome->error.starts_with(c.error)) << outcome->error;
    if (fs::is_symlink(scene.docs)) {
      fs::remove(scene.docs);
      fs::rename(scene.dir / "docs-real", scene.docs);
    }
    scene.expect_previous();
    EXPECT_FALSE(fs::exists(scene.staging));
    // The failure is on record: its payload is gone, and so is the backup
    // kept of the home it did not replace.
    EXPECT_FALSE(fs::exists(outcome->quarantine_path));
    EXPECT_EQ(outcome->quarantine_path.parent_path(), scene.home);
    EXPECT_TRUE(!fs::exists(scene.home / "backups") ||
                tarsk::testing::names_in(scene.home / "backups").empty());
    ASSERT_TRUE(outcome->report_path);
    const auto report = base::json::parse(read_file(*outcome->report_path));
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["error"], outcome->error);
    EXPECT_EQ((*report)["quarantine_path"], outcome->quarantine_path.string());
    EXPECT_EQ(report->begin().key(), "version");
    EXPECT_EQ(outcome->report_path->filename().string(),
              ".pending-restore-error-" +
                  outcome->quarantine_path.filename().string().substr(
                      std::string(".pending-restore.failed-").size()) +
                  ".json");
    EXPECT_EQ(apply_pending_restore(scene.home)->kind, Kind::NotStaged);
  }
}

TEST(PendingRestoreApplyTest, UnconfirmedRollbackIsFatalAndMovesNothing) {
  // A journal that does not parse, and one past the reader's bound (read
  // no further than its size).
  for (const bool oversized : {false, true}) {
    SCOPED_TRACE(oversized ? "oversized journal" : "bad journal");
    ApplyScene scene;
    scene.interrupt(3, true, false);
    const fs::path journal = scene.staging / "apply-journal.json";
    write_file(journal, "{\"version\": 1,");
    if (oversized) fs::resize_file(journal, kMaxApplyJournalBytes + 1);
    const std::string why =
        oversized ? "IO error: read " + journal.string() + ": File too large (os error 27)"
                  : "Validation error: Pending restore apply journal is invalid: ";
    const auto outcome = apply_pending_restore(scene.home);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("Gateway error: Pending restore failed: " + why))
        << outcome.error();
    EXPECT_NE(outcome.error().find("; safe rollback could not be confirmed: " + why),
              std::string::npos);
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_TRUE(scene.quarantines().empty());
  }
  {
    SCOPED_TRACE("journal of another restore");
    ApplyScene scene;
    scene.interrupt(2, true, false);
    write_file(scene.staging / "apply-journal.json",
               apply_journal_json({1, "other", std::vector<bool>(8, true), {}}));
    const auto outcome = apply_pending_restore(scene.home);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("Pending restore apply journal is inconsistent"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("published target turned into a folder");
    ApplyScene scene;
    scene.interrupt(4, true, false);  // the documents folders, workspace file and key published
    fs::remove(scene.home / "master.key");
    fs::create_directories(scene.home / "master.key/inner");
    const auto outcome = apply_pending_restore(scene.home);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("replacement target became a directory: " +
                                   (scene.home / "master.key").string()),
              std::string::npos)
        << outcome.error();
    EXPECT_TRUE(fs::exists(scene.staging / "apply-journal.json"));
    // The other targets went back all the same.
    EXPECT_EQ(scene.rows(), "7");
    EXPECT_FALSE(fs::exists(scene.docs / "images/new.png"));
  }
  {
    SCOPED_TRACE("staging folder is a file");
    ApplyScene scene;
    fs::remove_all(scene.staging);
    write_file(scene.staging, "x");
    const auto outcome = apply_pending_restore(scene.home);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Kind::FailedSafely);
    EXPECT_EQ(outcome->error, "Validation error: Pending restore path is not a directory");
  }
}

// An artifact that cannot be deleted keeps the staging folder for the next
// start, which cleans up again; the outcome stays Applied.
TEST(PendingRestoreApplyTest, CleanupProblemsAreRetried) {
  ApplyScene scene;
  scene.interrupt(scene.target_count(), true, true);
  auto manifest = read_pending_restore_manifest(scene.staging);
  const fs::path stuck = restore_artifact_path(scene.home / "tarsk.db-journal",
                                               manifest->restore_id, 6, ArtifactKind::Rollback);
  fs::create_directories(stuck / "inner");
  tarsk::testing::LogCapture log;
  ASSERT_EQ(apply_pending_restore(scene.home)->kind, Kind::Applied);
  EXPECT_EQ(
      log.starting_with("pending restore committed but artifact cleanup will be retried").size(),
      1u)
      << log.text();
  EXPECT_TRUE(fs::exists(scene.staging));
  fs::remove_all(stuck);
  ASSERT_EQ(apply_pending_restore(scene.home)->kind, Kind::Applied);
  scene.expect_clean();
}

// A report that cannot be written (here: a file size limit of a few bytes)
// is logged; the outcome stays FailedSafely without a report.
TEST(PendingRestoreApplyTest, UnwritableReport) {
  ApplyScene scene;
  write_file(scene.staging / "payload/master.key", std::string(32, 'x'));
  tarsk::testing::LogCapture log;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto outcome = apply_pending_restore(scene.home);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, Kind::FailedSafely);
  EXPECT_EQ(outcome->report_path, std::nullopt);
  EXPECT_TRUE(fs::is_directory(outcome->quarantine_path));
  EXPECT_EQ(log.starting_with("Failed to persist pending restore failure report").size(), 1u)
      << log.text();
  EXPECT_EQ(scene.quarantines().size(), 1u);  // no half-written report
}

TEST(PendingRestoreApplyTest, ManifestChecks) {
  struct Case {
    std::string manifest;
    std::string error;
  };
  const std::string files = R"("files": [{"path": "tarsk.db", "sha256": "x", "size": 1}])";
  const std::vector<Case> cases = {
      {R"({"version": 2, "restore_id": "a", "documents_root": "/d", "documents_root_override": null, )" +
           files + "}",
       "Validation error: Unsupported pending restore manifest version: 2"},
      {R"({"version": 1, "restore_id": "a.b", "documents_root": "/d", )" + files + "}",
       "Validation error: Pending restore id is invalid"},
      {R"({"version": 1, "restore_id": "a", "documents_root": "/d/../e", )" + files + "}",
       "Validation error: Pending restore documents root must be absolute and normalized"},
      {R"({"version": 1, "restore_id": "a", "documents_root": "/d", "documents_root_override": "/e", )" +
           files + "}",
       "Validation error: Pending restore documents root decision is inconsistent"},
      {R"({"version": 1, "restore_id": "a", "documents_root": "/d", "files": [{"path": "../x", "sha256": "x", "size": 1}]})",
       "Validation error: Unsafe pending restore payload path: ../x"},
      {R"({"version": 1, "restore_id": "a", "documents_root": "/d", "files": [["tarsk.db", "x", 1], ["tarsk.db", "x", 1]]})",
       "Validation error: Pending restore manifest contains duplicate path: tarsk.db"},
      {R"({"version": 1, "restore_id": "a", "documents_root": "/d", "files": []})",
       "Validation error: Pending restore manifest does not contain tarsk.db"},
      {R"({"version": 1, "restore_id": "a", "documents_root": "/d", )" + files + "} x",
       "Validation error: Pending restore manifest is invalid: "},
  };
  tarsk::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    write_file(dir / "manifest.json", c.manifest);
    const auto read = read_pending_restore_manifest(dir.path());
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().display().starts_with(c.error)) << read.error().display();
  }

  // Planning: a documents root inside the workspace folder, and a payload
  // path outside documents/ and workspace/.
  PendingRestoreManifest manifest{
      1,
      "id",
      (dir / "home/workspace").string(),
      std::nullopt,
      {{"documents/images/a", "x", 1}, {"tarsk.db", "x", 1}, {"workspace/images/a", "x", 1}}};
  auto plan = plan_pending_restore_targets(dir / "home", dir / "s", manifest);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().display(),
            "Validation error: Pending restore contains conflicting target: " +
                (dir / "home/workspace/images/a").string());
  manifest.files = {{"tarsk.db", "x", 1}, {"documents", "x", 1}};
  plan = plan_pending_restore_targets(dir / "home", dir / "s", manifest);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().display(),
            "Validation error: Unsupported pending restore payload path: documents");
  EXPECT_EQ(restore_artifact_path("/h/tarsk.db", "id", 9, ArtifactKind::Rollback),
            fs::path("/h/.tarsk.db.tarsk-restore-id-9.rollback"));
}

// A kept home's texts are bounded as their reader is: a backup folder whose
// path is longer fails the restore before anything live moves.
TEST(PendingRestoreApplyTest, ABackupFolderPathPastTheKeptHomesBoundFailsTheRestore) {
  ApplyScene scene;
  {
    auto conn = tarsk::testing::open_test_database(scene.home / "tarsk.db");
    ASSERT_TRUE(conn.run("INSERT INTO settings VALUES ('backup_dir', ?1)",
                         "/" + std::string(kMaxKeptHomeTextBytes, 'b')));
  }
  const auto outcome = apply_pending_restore(scene.home);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->kind, Kind::FailedSafely);
  EXPECT_EQ(outcome->error,
            "Gateway error: The data this restore replaces could not be kept: its backup folder's "
            "path is longer than " +
                std::to_string(kMaxKeptHomeTextBytes) + " bytes");
  scene.expect_previous();
}

// The kept home's list of the folders it awaits, damaged between the
// commit and the clean-up (cut short, not a list, naming other folders,
// unreadable, over its bound): the replaced folder goes into the kept home
// all the same, and the log and the outcome say what was wrong with it.
TEST(PendingRestoreApplyTest, AnAwaitedListThatCannotBeTrustedStillKeepsTheReplacedFolder) {
  struct Case {
    const char* label;
    void (*damage)(const fs::path& list);
    const char* told;
  } const cases[] = {
      {"cut short", [](const fs::path& list) { fs::resize_file(list, fs::file_size(list) - 3); },
       "is cut short"},
      {"not a list", [](const fs::path& list) { write_file(list, "images\n"); },
       "does not count its folders"},
      {"other folders", [](const fs::path& list) { write_file(list, "1\n/elsewhere/images\n"); },
       "did not await"},
      {"unreadable",
       [](const fs::path& list) {
         fs::remove(list);
         fs::create_directory(list);
       },
       "cannot be read"},
      {"over its bound",
       [](const fs::path& list) { fs::resize_file(list, kMaxAwaitedFoldersBytes + 1); },
       "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ApplyScene scene;
    const fs::path kept_home = scene.applied_with_the_clean_up_left();
    ASSERT_TRUE(fs::exists(kept_home / "awaited-folders"));
    c.damage(kept_home / "awaited-folders");
    tarsk::testing::LogCapture log;
    finish_applied_restore(scene.home);
    scene.expect_restored();
    scene.expect_clean();
    EXPECT_EQ(read_file(kept_home / "documents/images/old.png"), "old image");
    const auto told = read_restore_outcome(scene.home);
    ASSERT_TRUE(told && told->kept);
    EXPECT_NE(told->kept->find(c.told), std::string::npos) << *told->kept;
    EXPECT_EQ(log.starting_with("The restore's clean-up kept what it could not judge").size(), 1u);
    expect_kept_old_image(scene.home);
  }
}

// A kept home that cannot be looked at (here, not a folder): the replaced
// folder stays where the apply put it aside, named in the outcome, and the
// clean-up ends.
TEST(PendingRestoreApplyTest, AKeptHomeThatCannotBeLookedAtLeavesTheReplacedFolderWhereItIs) {
  ApplyScene scene;
  const fs::path kept_home = scene.applied_with_the_clean_up_left();
  fs::remove_all(kept_home);
  write_file(kept_home, "not a folder");
  finish_applied_restore(scene.home);
  scene.expect_restored();
  EXPECT_FALSE(fs::exists(scene.staging));
  const auto aside = scene.images_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(scene.docs / aside[0] / "old.png"), "old image");
  const auto told = read_restore_outcome(scene.home);
  ASSERT_TRUE(told && told->kept);
  EXPECT_NE(told->kept->find((scene.docs / aside[0]).string()), std::string::npos) << *told->kept;
}

// No kept home for the replaced folder (the home had no database when the
// restore was applied, so none was made; or it is gone before the clean-up):
// the replaced folder stays where the apply put it aside, whole, named in
// the outcome, and the clean-up ends.
TEST(PendingRestoreApplyTest, WithoutAKeptHomeTheReplacedFolderStaysWhereItIs) {
  struct Case {
    const char* label;
    bool live_database;
  } const cases[] = {{"its kept home gone", true}, {"a home without a database", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ApplyScene scene;
    if (c.live_database) {
      const fs::path kept_home = scene.applied_with_the_clean_up_left();
      ASSERT_TRUE(fs::exists(kept_home));
      fs::remove_all(kept_home);
      finish_applied_restore(scene.home);
    } else {
      for (const char* name : {"tarsk.db", "tarsk.db-wal", "tarsk.db-shm"})
        fs::remove(scene.home / name);
      const auto applied = apply_pending_restore(scene.home);
      ASSERT_TRUE(applied && applied->kind == Kind::Applied)
          << (applied ? applied->error : applied.error());
    }
    scene.expect_restored();
    EXPECT_FALSE(fs::exists(scene.staging));
    const auto aside = scene.images_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(tarsk::testing::names_in(scene.docs / aside[0]), std::vector<std::string>{"old.png"});
    EXPECT_EQ(read_file(scene.docs / aside[0] / "old.png"), "old image");
    const auto told = read_restore_outcome(scene.home);
    ASSERT_TRUE(told && told->applied && told->kept);
    EXPECT_NE(told->kept->find((scene.docs / aside[0]).string()), std::string::npos) << *told->kept;
    EXPECT_NE(told->kept->find("no kept home"), std::string::npos) << *told->kept;
  }
}

// Across volumes, what the copy into the kept home cannot take (a pipe the
// restore replaces) stays where the apply put it aside, named in the
// outcome; the rest of the replaced folder reaches the kept home.
TEST(PendingRestoreApplyTest, WhatTheCopyIntoTheKeptHomeCannotTakeStaysAndIsTold) {
  const auto other_volume = tarsk::testing::temp_dir_on_another_volume();
  if (!other_volume) GTEST_SKIP() << "no other volume here";
  ApplyScene scene(true, {}, {}, other_volume->path() / "docs");
  scene.record_live_file("f1", "images/old.png", "old image");
  ASSERT_EQ(::mkfifo((scene.docs / "images/new.png").c_str(), 0600), 0);
  const std::string restore_id = read_pending_restore_manifest(scene.staging)->restore_id;
  ASSERT_EQ(apply_pending_restore(scene.home)->kind, Kind::Applied);
  scene.expect_restored();
  EXPECT_FALSE(fs::exists(scene.staging));
  const fs::path kept_home = scene.home / (".replaced-home-" + restore_id);
  EXPECT_EQ(read_file(kept_home / "documents/images/old.png"), "old image");
  const auto aside = scene.images_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(tarsk::testing::names_in(scene.docs / aside[0]), std::vector<std::string>{"new.png"});
  const auto told = read_restore_outcome(scene.home);
  ASSERT_TRUE(told && told->kept);
  EXPECT_NE(told->kept->find((scene.docs / aside[0] / "new.png").string()), std::string::npos)
      << *told->kept;
}

// A home copied (or moved) to another place with a restore staged and not
// yet applied restores into its own documents root, never into the one the
// restore was staged for: a restore that followed the default root goes to
// this home's default; one that names the other home's root is refused and
// kept for the user. The home it was copied from is untouched either way.
TEST(PendingRestoreApplyTest, AHomeCopiedWithARestoreStagedRestoresOnlyIntoItsOwnRoot) {
  for (const bool names_its_root : {false, true}) {
    SCOPED_TRACE(names_its_root ? "the restore names its root" : "the restore follows the default");
    tarsk::testing::TempDir elsewhere;
    ApplyScene scene;
    if (names_its_root) {
      // Staged with the other home's root in the restored database.
      fs::remove_all(scene.staging);
      auto conn = tarsk::testing::open_test_database(scene.dir / "restored.db");
      EXPECT_TRUE(conn.run("INSERT INTO settings VALUES ('documents_root_override', ?1)",
                           scene.docs.string()));
      conn = tarsk::testing::open_test_database(scene.dir / "other.db");
      testing::write_py_zip(scene.dir / "b.zip",
                            {{"tarsk.db", read_file(scene.dir / "restored.db")},
                             {"metadata.json", "{}"},
                             {"documents/images/new.png", "new image"}});
      ASSERT_TRUE(stage_pending_restore(scene.dir / "b.zip", scene.home, scene.docs));
    }
    const fs::path copy = elsewhere / "home";
    const fs::path own_docs = elsewhere / "Documents/tarsk";
    fs::copy(scene.home, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ApplyOptions options;
    options.default_documents_root = own_docs;
    tarsk::testing::LogCapture log;
    const auto outcome = apply_pending_restore(copy, options);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(read_file(scene.docs / "images/old.png"), "old image");
    EXPECT_FALSE(fs::exists(scene.docs / "images/new.png"));
    auto conn = tarsk::testing::open_test_database(copy / "tarsk.db");
    if (!names_its_root) {
      ASSERT_EQ(outcome->kind, Kind::Applied);
      EXPECT_EQ(read_file(own_docs / "images/new.png"), "new image");
      EXPECT_EQ(read_file(own_docs / "notes/x"), "notes");
      EXPECT_EQ(query_value(conn, "SELECT count(*) FROM settings WHERE key LIKE 'row%'"), "3");
      EXPECT_EQ(
          log.starting_with("The staged restore named the documents folder of another home").size(),
          1u);
    } else {
      ASSERT_EQ(outcome->kind, Kind::FailedSafely);
      EXPECT_NE(outcome->error.find("which is not this home's"), std::string::npos)
          << outcome->error;
      EXPECT_TRUE(
          outcome->quarantine_path.filename().string().starts_with(".pending-restore.kept-"));
      EXPECT_EQ(read_file(outcome->quarantine_path / "payload/documents/images/new.png"),
                "new image");
      EXPECT_FALSE(fs::exists(own_docs));
      EXPECT_EQ(query_value(conn, "SELECT count(*) FROM settings WHERE key LIKE 'row%'"), "7");
    }
    EXPECT_FALSE(fs::exists(copy / ".pending-restore"));
    // The home it came from applies its own restore where it was staged for.
    options.default_documents_root = scene.docs;
    ASSERT_EQ(apply_pending_restore(scene.home, options)->kind, Kind::Applied);
    EXPECT_EQ(read_file(scene.docs / "images/new.png"), "new image");
  }
}

}  // namespace
}  // namespace tarsk::core::pending_restore
