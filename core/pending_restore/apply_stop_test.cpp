// The apply stopped for good at each of its steps in turn: a child process
// runs the real apply and is killed (SIGKILL) just before its n-th change to
// the file system (or read of a file of its own), then the next start runs.
// Every such start must finish the restore, with each of the user's files
// where it was, once, the files the restore replaced in the kept home, and
// the outcome on record. The same with the n-th step failing instead (an
// I/O error): the restore is then done or undone, never half, and nothing
// of the home is lost.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>

#include "base/rename_no_replace.hpp"
#include "core/backup/bundle_verifier.hpp"
#include "core/file_store.hpp"
#include "core/pending_restore/apply.hpp"
#include "core/pending_restore/replaced_home.hpp"
#include "core/pending_restore/restore_files.hpp"
#include "core/pending_restore/restore_outcome.hpp"
#include "core/pending_restore/staging.hpp"
#include "core/testing/backup_archives.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;
using Kind = PendingRestoreOutcome::Kind;
using tarsk::testing::query_value;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

// What a folder holds: each file's bytes, each link's target ("-> name"),
// read-only files marked, by relative path.
using Listing = std::map<std::string, std::string>;

Listing listing_of(const fs::path& root) {
  Listing found;
  if (!fs::exists(root)) return found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      found[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      const bool read_only = (status.permissions() & fs::perms::owner_write) == fs::perms::none;
      found[relative] = read_file(it->path()) + (read_only ? " (read-only)" : "");
    }
  }
  return found;
}

// A live home with stored files and files of the user's own under its
// documents root, and a staged restore of an older state of it.
struct StopScene {
  tarsk::testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path docs;
  fs::path staging = home / ".pending-restore";
  std::string restore_id;

  explicit StopScene(const fs::path& docs_at) : docs(docs_at) {
    fs::create_directories(home);
    write_file(home / "master.key", std::string(32, 'o'));
    write_file(docs / "images/old.png", "old image");
    write_file(docs / "images/kept.png", "kept image");
    // The user's own: a read-only file, a link, a file added after the
    // backup, a note the backup has an older version of, and a folder of
    // which the backup has one file.
    write_file(docs / "images/ro.png", "read-only");
    fs::permissions(docs / "images/ro.png", fs::perms::owner_read | fs::perms::group_read);
    fs::create_symlink("kept.png", docs / "images/link.png");
    write_file(docs / "images/later/after.png", "added after the backup");
    write_file(docs / "note.txt", "newer note");
    write_file(docs / "projects/plan.md", "newer plan");
    write_file(docs / "projects/mine.md", "mine only");
    make_live_database();

    static std::string bundle;
    if (bundle.empty()) {
      const fs::path restored = dir / "restored.db";
      fs::copy_file(db_testing::migrated_template_file(), restored);
      {
        auto conn = tarsk::testing::open_test_database(restored);
        EXPECT_TRUE(conn.execute("INSERT INTO settings VALUES ('row1', 'x'), ('row2', 'x')"));
      }
      testing::write_py_zip(dir / "b.zip", {{"tarsk.db", read_file(restored)},
                                            {"metadata.json", "{}"},
                                            {"master.key", std::string(32, 'n')},
                                            {"documents/images/old.png", "restored image"},
                                            {"documents/images/new.png", "new image"},
                                            {"documents/note.txt", "older note"},
                                            {"documents/projects/plan.md", "older plan"},
                                            {"workspace/w.md", "workspace"}});
      bundle = read_file(dir / "b.zip");
    }
    write_file(dir / "b.zip", bundle);
    auto staged = stage_pending_restore(dir / "b.zip", home, docs);
    EXPECT_TRUE(staged) << staged.error().display();
    if (staged) restore_id = *staged;
  }

  // 5 rows, the last 2 only in its -wal, and two stored files.
  void make_live_database() {
    const fs::path db = home / "tarsk.db";
    fs::copy_file(db_testing::migrated_template_file(), db);
    auto conn = tarsk::testing::open_test_database(db);
    EXPECT_TRUE(
        conn.execute("INSERT INTO settings VALUES ('row1', 'x'), ('row2', 'x'), ('row3', 'x'); "
                     "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint = 0; "
                     "INSERT INTO settings VALUES ('row4', 'x'), ('row5', 'x')"));
    for (const auto& [id, path, bytes] :
         {std::tuple{"f1", "images/old.png", "old image"}, {"f2", "images/kept.png", "kept image"}})
      EXPECT_TRUE(conn.run(
          "INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path) VALUES "
          "(?1, ?2, ?3, ?4, ?3)",
          std::string(id), sha256_hex(bytes), std::string(path),
          static_cast<std::int64_t>(std::string_view(bytes).size())));
    // Left with its -wal, as a killed program leaves it.
    const fs::path copy = dir / "live-copy";
    fs::create_directories(copy);
    for (const char* name : {"tarsk.db", "tarsk.db-wal", "tarsk.db-shm"})
      fs::copy_file(home / name, copy / name);
    conn = tarsk::testing::open_test_database(dir / "other.db");
    for (const char* name : {"tarsk.db", "tarsk.db-wal", "tarsk.db-shm"}) {
      fs::remove(home / name);
      fs::copy_file(copy / name, home / name);
    }
  }

  // The staged database loses its settings table while the manifest keeps
  // a documents root to record there: the apply fails after publication.
  void fail_after_publication() {
    {
      auto conn = tarsk::testing::open_test_database(staging / "payload/tarsk.db");
      EXPECT_TRUE(conn.execute("DROP TABLE settings; PRAGMA journal_mode=DELETE"));
    }
    for (const char* side : {"tarsk.db-wal", "tarsk.db-shm"})
      fs::remove(staging / "payload" / side);
    auto manifest = read_pending_restore_manifest(staging);
    ASSERT_TRUE(manifest);
    manifest->documents_root_override = manifest->documents_root;
    manifest->files = *list_restore_payload(staging / "payload");
    fs::remove(staging / "manifest.json");
    write_file(staging / "manifest.json", pending_restore_manifest_json(*manifest));
  }

  // The images folder read-only, and the whole home the user's.
  void read_only_images_of(uid_t user) {
    fs::permissions(docs / "images", static_cast<fs::perms>(0555));
    if (::geteuid() != 0) return;
    for (const fs::path& root : {dir.path(), docs}) {
      EXPECT_EQ(::lchown(root.c_str(), user, user), 0);
      for (const auto& entry : fs::recursive_directory_iterator(root))
        EXPECT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
    }
  }

  std::string rows(const fs::path& database) {
    auto conn = tarsk::testing::open_test_database(database);
    return query_value(conn, "SELECT count(*) FROM settings WHERE key LIKE 'row%'");
  }
  fs::path kept_home() const { return home / (".replaced-home-" + restore_id); }

  // The restore is whole, every file of the user's is where it was and only
  // there, the replaced files wait in the kept home, the outcome is told,
  // and nothing of the apply is left.
  void expect_restored() {
    EXPECT_EQ(rows(home / "tarsk.db"), "2");
    EXPECT_EQ(read_file(home / "master.key"), std::string(32, 'n'));
    EXPECT_EQ(read_file(home / "workspace/w.md"), "workspace");
    EXPECT_EQ(listing_of(docs), (Listing{{"images/old.png", "restored image"},
                                         {"images/new.png", "new image"},
                                         {"images/kept.png", "kept image"},
                                         {"images/ro.png", "read-only (read-only)"},
                                         {"images/link.png", "-> kept.png"},
                                         {"images/later/after.png", "added after the backup"},
                                         {"note.txt", "older note"},
                                         {"projects/plan.md", "older plan"},
                                         {"projects/mine.md", "mine only"}}));
    EXPECT_EQ(rows(kept_home() / "tarsk.db"), "5");
    // It says the backup it becomes, whichever start made it.
    EXPECT_TRUE(kept_replaced_home_backup_id(home, restore_id));
    EXPECT_EQ(read_file(kept_home() / "master.key"), std::string(32, 'o'));
    EXPECT_EQ(listing_of(kept_home() / "documents"), (Listing{{"images/old.png", "old image"},
                                                              {"images/kept.png", "kept image"},
                                                              {"note.txt", "newer note"},
                                                              {"projects/plan.md", "newer plan"}}));
    expect_told(true);
  }

  // The restore failed: the home is as it was, nothing kept of it.
  void expect_previous() {
    EXPECT_EQ(rows(home / "tarsk.db"), "5");
    EXPECT_EQ(read_file(home / "master.key"), std::string(32, 'o'));
    EXPECT_FALSE(fs::exists(home / "workspace/w.md"));
    EXPECT_EQ(listing_of(docs), (Listing{{"images/old.png", "old image"},
                                         {"images/kept.png", "kept image"},
                                         {"images/ro.png", "read-only (read-only)"},
                                         {"images/link.png", "-> kept.png"},
                                         {"images/later/after.png", "added after the backup"},
                                         {"note.txt", "newer note"},
                                         {"projects/plan.md", "newer plan"},
                                         {"projects/mine.md", "mine only"}}));
    EXPECT_FALSE(fs::exists(kept_home()));
    expect_told(false);
  }

  // The outcome is on record, and nothing of the apply is left (what a
  // failure leaves beside the home folder, its report and the folder it
  // set aside, start-up sweeps).
  void expect_told(bool applied) {
    const auto outcome = read_restore_outcome(home);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->applied, applied);
    EXPECT_EQ(outcome->restore_id, restore_id);
    EXPECT_FALSE(fs::exists(staging));
    for (const fs::path& folder : {home, docs, docs / "images", docs / "projects"})
      for (const auto& name : tarsk::testing::names_in(folder)) {
        EXPECT_EQ(name.find(".tarsk-restore-"), std::string::npos) << folder / name;
        EXPECT_FALSE(name.starts_with(".pending-restore.") &&
                     !name.starts_with(".pending-restore.failed-"))
            << name;
        EXPECT_FALSE(applied && name.starts_with(".pending-restore")) << name;
      }
  }
};

// The child's hook: counts the steps and stops the process just before the
// chosen one, or makes it fail (with `fails`: once, with EIO); with
// `as_version_one`, the journal, once written, says version 1 (what an
// earlier build of the folder plan wrote).
struct ChildStop {
  std::size_t stop_at = 0;
  bool as_version_one = false;
  fs::path journal;
  bool fails = false;
  bool failed = false;
} child_stop;
// Counted from the threads the apply reads on too.
std::atomic<std::size_t> child_steps{0};

int stop_at_step(std::string_view, const fs::path&) {
  if (child_stop.as_version_one && fs::exists(child_stop.journal)) {
    std::string text = read_file(child_stop.journal);
    const std::string written = "\"version\": " + std::to_string(kApplyJournalVersion);
    if (const auto at = text.find(written); at != std::string::npos) {
      text.replace(at, written.size(), "\"version\": 1");
      std::ofstream(child_stop.journal, std::ios::binary | std::ios::trunc) << text;
    }
  }
  if (++child_steps != child_stop.stop_at) return 0;
  if (!child_stop.fails) ::kill(::getpid(), SIGKILL);
  child_stop.failed = true;
  return EIO;
}

// Removes a folder of the test's, read-only folders in it too.
void remove_writable(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_directory() && !entry.is_symlink())
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
  fs::remove_all(folder);
}

// The user the permission cases run as: not root, the owner of the home.
constexpr uid_t kUser = 65534;

// How one sweep stops the apply and what its home holds.
struct Sweep {
  fs::path docs_parent;
  bool as_version_one = false;
  bool fails = false;
  // The live images folder read-only (0555), the apply run by its owner,
  // who is not root.
  bool read_only_as_user = false;
  // As the program applies: the clean-up after the apply returned.
  bool clean_up_later = false;
  // Each step made to fail (EIO) in turn rather than stopped.
  bool errors = false;
  // A file system that refuses RENAME_NOREPLACE (as NFS and SMB shares do).
  bool without_no_replace = false;
  // The documents root as the program names it to the apply (its default,
  // `ApplyOptions::default_documents_root`): this folder, a link to
  // `docs_parent` standing in for it (Documents on another disk), and/or
  // with a trailing slash (as a user may type it). Empty: not named.
  fs::path named_parent = {};
  bool trailing_slash = false;
};

// What a start in a child came to: stopped (killed, or its chosen step
// made to fail), and the outcome's kind (-1 for a fatal one, or none).
struct Started {
  bool stopped = false;
  int kind = -1;
};

// A child's exit status: the kind (3: fatal), 8 more when its step failed.
constexpr int kFatalKind = 3;
constexpr int kStepFailed = 8;

// Runs a start in a child, stopped at step `stop_at` (0: not stopped), or
// with that step failing when `fails`.
Started start_in_child(const StopScene& scene, std::size_t stop_at, const Sweep& sweep,
                       bool as_version_one, bool fails) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (sweep.read_only_as_user && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
         ::setresuid(kUser, kUser, kUser) != 0))
      ::_exit(90);
    child_stop = {stop_at, as_version_one, scene.staging / "apply-journal.json", fails, false};
    set_restore_step_hook(stop_at_step);
    base::refuse_rename_no_replace_for_testing(sweep.without_no_replace);
    ApplyOptions options;
    options.clean_up_later = sweep.clean_up_later;
    if (!sweep.named_parent.empty())
      options.default_documents_root =
          (sweep.named_parent / scene.docs.filename()).string() + (sweep.trailing_slash ? "/" : "");
    const auto outcome = apply_pending_restore(scene.home, options);
    const int failed = child_stop.failed ? kStepFailed : 0;
    if (!outcome) {
      std::fprintf(stderr, "fatal: %s\n", outcome.error().c_str());
      ::_exit(kFatalKind + failed);
    }
    if (outcome->clean_up_pending) {
      finish_applied_restore(scene.home);
    } else if (outcome->kind != Kind::NotStaged) {
      // As start-up does once the apply returns, whatever the apply wrote.
      RestoreOutcomeRecord record;
      record.applied = outcome->kind == Kind::Applied;
      record.restore_id = outcome->restore_id;
      record.finished_at = "now";
      if (!record.applied) record.error = outcome->error;
      (void)write_restore_outcome(scene.home, record);
    }
    if (outcome->kind == Kind::FailedSafely) std::fprintf(stderr, "%s\n", outcome->error.c_str());
    ::_exit(static_cast<int>(outcome->kind) + (child_stop.failed ? kStepFailed : 0));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) return {WTERMSIG(status) == SIGKILL, -1};
  EXPECT_NE(WEXITSTATUS(status), 90) << "the child could not become the user";
  const int code = WEXITSTATUS(status);
  const int kind = code % kStepFailed;
  return {code >= kStepFailed, kind == kFatalKind ? -1 : kind};
}

void stop_at_every_step(const Sweep& sweep) {
  std::size_t stop_at = 1;
  for (; stop_at < 400; ++stop_at) {
    SCOPED_TRACE(::testing::Message()
                 << (sweep.errors ? "failed" : "stopped") << " at step " << stop_at);
    StopScene scene(sweep.docs_parent / ("docs-" + std::to_string(stop_at)));
    ASSERT_FALSE(scene.restore_id.empty());
    if (sweep.fails) {
      ASSERT_NO_FATAL_FAILURE(scene.fail_after_publication());
    }
    if (sweep.read_only_as_user) {
      scene.read_only_images_of(kUser);
    }
    const Started first = start_in_child(scene, stop_at, sweep, sweep.as_version_one, sweep.errors);
    const bool stopped = first.stopped;
    if (stopped && !sweep.errors) {
      // The start after it stopped too, at another step of its own.
      const std::size_t again_at = 1 + (stop_at * 7) % 60;
      SCOPED_TRACE(::testing::Message() << "the next start stopped before its step " << again_at);
      (void)start_in_child(scene, again_at, sweep, false, false);
    }
    const int kind = start_in_child(scene, 0, sweep, false, false).kind;
    ASSERT_NE(kind, -1) << "a fatal outcome";
    if (!stopped) {
      EXPECT_EQ(kind, static_cast<int>(Kind::NotStaged)) << "the apply ran whole";
    }
    // A failed step fails the restore (or leaves its clean-up for the next
    // start); a stop never does.
    const auto outcome = read_restore_outcome(scene.home);
    ASSERT_TRUE(outcome);
    if (sweep.fails) {
      scene.expect_previous();
    } else if (sweep.errors && !outcome->applied) {
      scene.expect_previous();
    } else {
      EXPECT_NE(kind, static_cast<int>(Kind::FailedSafely));
      scene.expect_restored();
    }
    if (sweep.read_only_as_user) {
      EXPECT_EQ(fs::status(scene.docs / "images").permissions() & fs::perms::all,
                static_cast<fs::perms>(0555));
    }
    if (::testing::Test::HasFailure() || !stopped) break;
    remove_writable(scene.docs);
  }
  EXPECT_GT(stop_at, 20u) << "the apply took fewer steps than expected";
}

TEST(PendingRestoreStopTest, EveryStepOfTheApplyStoppedAndStartedAgain) {
  tarsk::testing::TempDir docs;
  stop_at_every_step({docs.path()});
}

TEST(PendingRestoreStopTest, ADocumentsRootOnAnotherVolume) {
  const auto other_volume = tarsk::testing::temp_dir_on_another_volume();
  if (!other_volume) GTEST_SKIP() << "no other volume here";
  stop_at_every_step({other_volume->path()});
}

// As the program runs it: the clean-up, and the outcome, once the apply
// has returned.
TEST(PendingRestoreStopTest, TheCleanUpLeftForAfterTheApplyStoppedAtEachStep) {
  tarsk::testing::TempDir docs;
  stop_at_every_step({.docs_parent = docs.path(), .clean_up_later = true});
}

// An earlier build ran the folder plan but wrote version 1 into its journal.
TEST(PendingRestoreStopTest, AJournalOfVersionOneBesideTheFolderPlansMoves) {
  tarsk::testing::TempDir docs;
  stop_at_every_step({.docs_parent = docs.path(), .as_version_one = true});
}

// A restore that fails once its files are in place is undone and set
// aside, wherever it was stopped on the way.
TEST(PendingRestoreStopTest, AFailingApplyStoppedAtEachStep) {
  tarsk::testing::TempDir docs;
  stop_at_every_step({.docs_parent = docs.path(), .fails = true});
}

// The user's read-only images folder (holding files of their own), the
// apply run by its owner without root: the restored folder takes its
// permissions, the replaced one reaches the kept home in the same start.
TEST(PendingRestoreStopTest, AReadOnlyFolderOfTheUsersApplyingAsItsOwner) {
  tarsk::testing::TempDir docs;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(docs.path().c_str(), kUser, kUser), 0);
  }
  stop_at_every_step({.docs_parent = docs.path(), .read_only_as_user = true});
}

// A file system without RENAME_NOREPLACE: every rename that must not
// replace looks first, and every stop still finishes the restore.
TEST(PendingRestoreStopTest, AFileSystemWithoutRenameNoReplace) {
  tarsk::testing::TempDir docs;
  stop_at_every_step({.docs_parent = docs.path(), .without_no_replace = true});
}

// The documents root reached through a link (the user's Documents on
// another disk) or spelled with a trailing slash: the kept home and the
// clean-up take it for the folder the plan replaces, and every stop, and
// every failed step, still finishes or undoes the restore.
TEST(PendingRestoreStopTest, ADocumentsRootReachedThroughALinkStoppedAtEachStep) {
  tarsk::testing::TempDir docs;
  const fs::path link = docs.path().parent_path() / (docs.path().filename().string() + "-link");
  fs::create_directory_symlink(docs.path(), link);
  stop_at_every_step({.docs_parent = docs.path(), .clean_up_later = true, .named_parent = link});
  fs::remove(link);
}

TEST(PendingRestoreStopTest, ADocumentsRootWithATrailingSlashFailingAtEachStep) {
  tarsk::testing::TempDir docs;
  const fs::path link = docs.path().parent_path() / (docs.path().filename().string() + "-link");
  fs::create_directory_symlink(docs.path(), link);
  stop_at_every_step({.docs_parent = docs.path(),
                      .clean_up_later = true,
                      .errors = true,
                      .named_parent = link,
                      .trailing_slash = true});
  fs::remove(link);
}

// Each step failing in turn (an I/O error, a read refused), as the program
// applies and cleans up, on one volume and across two, and as its owner
// without root: the restore is done or undone, nothing of the home lost.
TEST(PendingRestoreStopTest, EveryStepOfTheApplyFailingInTurn) {
  tarsk::testing::TempDir docs;
  stop_at_every_step({.docs_parent = docs.path(), .clean_up_later = true, .errors = true});
}

TEST(PendingRestoreStopTest, EveryStepFailingInTurnAcrossVolumes) {
  const auto other_volume = tarsk::testing::temp_dir_on_another_volume();
  if (!other_volume) GTEST_SKIP() << "no other volume here";
  stop_at_every_step({.docs_parent = other_volume->path(), .clean_up_later = true, .errors = true});
}

TEST(PendingRestoreStopTest, EveryStepFailingInTurnAsTheOwnerOfAReadOnlyFolder) {
  tarsk::testing::TempDir docs;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(docs.path().c_str(), kUser, kUser), 0);
  }
  stop_at_every_step({.docs_parent = docs.path(), .read_only_as_user = true, .errors = true});
}

TEST(PendingRestoreStopTest, EveryStepOfAFailingApplyFailingInTurn) {
  tarsk::testing::TempDir docs;
  stop_at_every_step({.docs_parent = docs.path(), .fails = true, .errors = true});
}

// The variables that make this test binary the child below.
constexpr const char* kKeptHomeVariable = "TARSK_TEST_KEPT_HOME";
constexpr const char* kStopAtVariable = "TARSK_TEST_STOP_AT";
constexpr const char* kFailVariable = "TARSK_TEST_FAIL_AT_STEP";

// Starts this test binary as the child that writes the backups of the kept
// homes of `home`, stopped (or, with `fails`, failing) at step `stop_at`: a
// process of its own, as the bundle's writer starts programs, which a
// forked copy of a threaded test cannot. Whether it was stopped or its step
// failed.
bool write_kept_homes_in_child(const fs::path& home, std::size_t stop_at, bool fails) {
  const std::string home_variable = std::string(kKeptHomeVariable) + "=" + home.string();
  const std::string stop_variable = std::string(kStopAtVariable) + "=" + std::to_string(stop_at);
  const std::string fail_variable = std::string(kFailVariable) + "=" + (fails ? "1" : "0");
  const pid_t child = ::fork();
  if (child == 0) {
    ::putenv(const_cast<char*>(home_variable.c_str()));
    ::putenv(const_cast<char*>(stop_variable.c_str()));
    ::putenv(const_cast<char*>(fail_variable.c_str()));
    const char* argv[] = {"/proc/self/exe", nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= kStepFailed) << status;
  return WEXITSTATUS(status) == kStepFailed;
}

// The backup of the replaced home, written once the program runs, stopped
// (or failing) at each of its steps (before its row, as the kept home is
// moved away and removed) and written by the next start where it is still
// whole: one row, naming a bundle that holds the replaced home, and the
// kept home gone.
void write_kept_home_at_every_step(bool fails) {
  tarsk::testing::TempDir docs;
  std::size_t stop_at = 1;
  for (; stop_at < 100; ++stop_at) {
    SCOPED_TRACE(::testing::Message() << (fails ? "failed" : "stopped") << " at step " << stop_at);
    StopScene scene(docs / ("docs-" + std::to_string(stop_at)));
    const auto applied = apply_pending_restore(scene.home);
    ASSERT_TRUE(applied && applied->kind == Kind::Applied);
    ASSERT_TRUE(applied->replaced_home_backup_id);
    const bool stopped = write_kept_homes_in_child(scene.home, stop_at, fails);
    // Written now where the stop left the kept home.
    const fs::path bundle =
        scene.home / "backups" / ("tarsk-backup-before-restore-" + scene.restore_id + ".zip");
    const std::size_t left = fs::exists(scene.kept_home()) ? 1 : 0;
    auto conn = tarsk::testing::open_test_database(scene.home / "tarsk.db");
    EXPECT_EQ(write_kept_replaced_homes(scene.home, conn).size(), left);
    EXPECT_FALSE(fs::exists(scene.kept_home()));
    EXPECT_EQ(query_value(conn, "SELECT id || ' ' || checksum FROM backup_manifests"),
              *applied->replaced_home_backup_id + " " + sha256_hex(read_file(bundle)));
    const tarsk::testing::TempDir unpacked;
    ASSERT_TRUE(verify_backup_bundle(bundle, unpacked / "payload"));
    EXPECT_EQ(read_file(unpacked / "payload/documents/images/old.png"), "old image");
    EXPECT_EQ(scene.rows(unpacked / "payload/tarsk.db"), "5");
    if (::testing::Test::HasFailure() || !stopped) break;
  }
  EXPECT_GT(stop_at, 2u) << "the write took fewer steps than expected";
}

TEST(PendingRestoreStopTest, TheBackupOfTheReplacedHomeStoppedAtEachStep) {
  write_kept_home_at_every_step(false);
}

TEST(PendingRestoreStopTest, TheBackupOfTheReplacedHomeFailingAtEachStep) {
  write_kept_home_at_every_step(true);
}

}  // namespace

// The child `write_kept_homes_in_child` starts: the backups of the kept
// homes written with the step hook set, ending with 0 (or kStepFailed when
// its step failed) once one was written, 1 when none was.
int write_kept_homes_as_child(const char* home) {
  const char* stop_at = std::getenv(kStopAtVariable);
  const char* fails = std::getenv(kFailVariable);
  child_stop = {static_cast<std::size_t>(std::atol(stop_at != nullptr ? stop_at : "0")),
                false,
                {},
                fails != nullptr && std::string_view(fails) == "1",
                false};
  set_restore_step_hook(stop_at_step);
  auto conn = tarsk::testing::open_test_database(fs::path(home) / "tarsk.db");
  const bool written = write_kept_replaced_homes(home, conn).size() == 1;
  if (child_stop.failed) ::_exit(kStepFailed);
  ::_exit(written ? 0 : 1);
}

}  // namespace tarsk::core::pending_restore

// This test binary's entry: the child of the kept homes' write when a test
// above starts it so, the tests otherwise.
int main(int argc, char** argv) {
  if (const char* home = std::getenv(tarsk::core::pending_restore::kKeptHomeVariable))
    return tarsk::core::pending_restore::write_kept_homes_as_child(home);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
