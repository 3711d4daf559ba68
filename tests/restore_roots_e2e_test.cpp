// Restores through the real program, on the set-ups users have and with
// its real system calls made to fail (strace): a failed read of the home a
// restore keeps never costs the newer files it holds; a documents root
// reached through a link, typed with a trailing slash, or a HOME that is a
// link still finishes its restore and lists its undo; a home on a file
// system that refuses RENAME_NOREPLACE (bindfs, or the refusal injected)
// starts and restores; a bundle holding a large file of zeros restores;
// files come back with their owner, times, attributes, ACL and holes;
// failures name their step and path; a restore asked while the last one
// cleans up is told so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "core/backup/bundle_verifier.hpp"
#include "core/file_store.hpp"
#include "core/testing/backup_archives.hpp"
#include "tests/e2e_support/invoke.hpp"
#include "tests/e2e_support/restore_program.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

constexpr int kFolders = 10;

std::string folder_name(int i) { return "f" + std::to_string(i); }

class RestoreRootsE2eTest : public testing::RestoreProgramTest {
 protected:
  testing::TempDir aside_;
  // The documents root as the program uses it (`documents()` unless a test
  // moves it).
  fs::path docs_ = documents();

  // Ten folders of the documents root, each with note.txt "v1", backed up
  // in a bundle registered as `id` (its documents, a copy of the database);
  // then each note rewritten "v2", as a user changes them after a backup.
  void make_newer_notes(const std::string& id = "b1") {
    for (int i = 0; i < kFolders; ++i)
      testing::write_file(docs_ / folder_name(i) / "note.txt", "v1");
    const fs::path database = copy_of_database("backed-up.db");
    std::vector<core::testing::PyZipEntry> entries = {{"tarsk.db", testing::read_file(database)},
                                                      {"metadata.json", "{}"}};
    for (int i = 0; i < kFolders; ++i)
      entries.push_back({"documents/" + folder_name(i) + "/note.txt", "v1"});
    core::testing::write_py_zip(home_.path() / (id + ".zip"), entries);
    register_file(id, home_.path() / (id + ".zip"));
    for (int i = 0; i < kFolders; ++i)
      testing::write_file(docs_ / folder_name(i) / "note.txt", "v2");
  }

  // How many of the notes hold `bytes` in the live documents root.
  int live_notes(const std::string& bytes) {
    int found = 0;
    for (int i = 0; i < kFolders; ++i)
      if (testing::read_file(docs_ / folder_name(i) / "note.txt") == bytes) ++found;
    return found;
  }

  // The notes "v2" that can still be had: in the home kept of the restore
  // `restore_id` while it stays, or in a listed before-restore backup.
  int newer_notes_kept(const std::string& restore_id) {
    std::set<std::string> found;
    const fs::path kept = data() / (".replaced-home-" + restore_id) / "documents";
    for (int i = 0; i < kFolders; ++i)
      if (fs::exists(kept / folder_name(i) / "note.txt") &&
          testing::read_file(kept / folder_name(i) / "note.txt") == "v2")
        found.insert(folder_name(i));
    for (const Json& backup : replaced_homes()) {
      const testing::TempDir unpacked;
      const auto verified =
          core::verify_backup_bundle(backup["filePath"].get<std::string>(), unpacked / "p");
      EXPECT_TRUE(verified) << verified.error().display();
      for (int i = 0; i < kFolders; ++i) {
        const fs::path note = unpacked / "p/documents" / folder_name(i) / "note.txt";
        if (fs::exists(note) && testing::read_file(note) == "v2") found.insert(folder_name(i));
      }
    }
    return static_cast<int>(found.size());
  }

  // What starts the program held by strace, tracing `syscall` on `path`
  // (into `log`), with `inject` (strace's inject= text after the syscall's
  // name) when given.
  static std::vector<std::string> traced(const std::string& syscall, const fs::path& path,
                                         const std::string& inject = "",
                                         const fs::path& log = "/dev/null") {
    std::vector<std::string> launcher = {
        "strace", "-f", "-qq", "-o", log.string(), "-P", path.string(), "-e", "trace=" + syscall};
    if (!inject.empty()) {
      launcher.emplace_back("-e");
      launcher.push_back("inject=" + syscall + ":" + inject);
    }
    launcher.emplace_back("--");
    return launcher;
  }

  // Stages the restore of the backup `id` without its restart: the program,
  // held by strace, cannot run itself again and ends, and the restore waits
  // staged for the next start. Its restore id.
  std::string stage_without_restart(const std::string& id) {
    launcher_ = traced("execve", "/proc/self/exe", "error=EIO");
    run_.reset();
    EXPECT_NO_FATAL_FAILURE(start());
    launcher_.clear();
    std::optional<int> status;
    post_in_background("restore_backup", {{"backupId", id}}, &status).join();
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(run_->wait_exit(60s).has_value()) << run_->output();
    run_.reset();
    const auto manifest =
        base::json::parse(testing::read_file(data() / ".pending-restore/manifest.json"));
    EXPECT_TRUE(manifest);
    return manifest ? (*manifest)["restore_id"].get<std::string>() : "";
  }

  // Copies of the home and of the documents root, as they stand, put back
  // by `put_back`.
  void keep_aside() {
    for (const auto& [from, to] : saved()) {
      fs::remove_all(to);
      const auto copied = testing::run_command("cp -a " + testing::shell_quote(from.string()) +
                                               " " + testing::shell_quote(to.string()));
      ASSERT_EQ(copied.exit_code, 0) << copied.output;
    }
  }
  void put_back() {
    run_.reset();
    for (const auto& [to, from] : saved()) {
      if (!fs::exists(from)) continue;
      const auto emptied = testing::run_command("rm -rf " + testing::shell_quote(to.string()) +
                                                " && cp -a " + testing::shell_quote(from.string()) +
                                                " " + testing::shell_quote(to.string()));
      ASSERT_EQ(emptied.exit_code, 0) << emptied.output;
    }
  }

  // Starts the program with `syscall` made to fail with `error` at its
  // `when`-th call on `path` (each thread counted apart, as strace counts).
  void start_failing(const std::string& syscall, const fs::path& path, const std::string& error,
                     int when) {
    launcher_ = traced(syscall, path, "error=" + error + ":when=" + std::to_string(when));
    run_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
    launcher_.clear();
    ok("list_backups");  // set-up has ended
  }

  // How many calls of `syscall` on `path` the restoring start makes (the
  // staged home put back first).
  int calls_made(const std::string& syscall, const fs::path& path) {
    const fs::path log = aside_ / "calls.txt";
    EXPECT_NO_FATAL_FAILURE(put_back());
    launcher_ = traced(syscall, path, "", log);
    run_.reset();
    EXPECT_NO_FATAL_FAILURE(start());
    launcher_.clear();
    ok("list_backups");
    await_background();
    EXPECT_NO_FATAL_FAILURE(stop_traced());
    const auto counted =
        testing::run_command("grep -c '" + syscall + "(' " + testing::shell_quote(log.string()));
    return std::atoi(counted.output.c_str());
  }

  // Ends a program strace holds (which passes a signal to the program, not
  // the program's end to strace's parent): the program itself, by the id
  // its home's lock file holds, then strace once it ended.
  void stop_traced() {
    const std::string pid = testing::read_file(data() / "tarsk.lock");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM), 0);
    ASSERT_TRUE(run_->wait_exit(60s).has_value()) << run_->output();
    run_.reset();
  }

  // Waits for the end of what a start does with a kept home once it
  // answers (written, kept for the next start, or its clean-up put off).
  void await_background() {
    const std::vector<std::string> ends = {
        "Kept the data a restore replaced as a backup",
        "could not be written as a backup; it is kept for the next start",
        "cleanup will be retried", "The backup of the data a restore replaced cannot hold"};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& end : ends)
        if (run_->wait_for(end, 100ms)) return;
      // A restore that failed or a start with nothing to write says none.
      if (!fs::exists(data() / ".pending-restore") && !any_kept_home()) return;
    }
  }

  bool any_kept_home() {
    for (const auto& name : testing::names_in(data()))
      if (name.starts_with(".replaced-home-")) return true;
    return false;
  }

  // What restores leave beside the user's files, anywhere under `roots`.
  std::vector<std::string> leftovers(const std::vector<fs::path>& roots) {
    std::vector<std::string> found;
    for (const fs::path& root : roots) {
      if (!fs::exists(root)) continue;
      for (auto it = fs::recursive_directory_iterator(root);
           it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".pending-restore") || name.starts_with(".replaced-home-") ||
            name.find(".tarsk-restore-") != std::string::npos)
          found.push_back(it->path().string());
      }
    }
    return found;
  }

 private:
  std::vector<std::pair<fs::path, fs::path>> saved() {
    std::vector<std::pair<fs::path, fs::path>> pairs = {{home_.path(), aside_ / "home"}};
    if (!docs_.string().starts_with(home_.path().string()))
      pairs.emplace_back(docs_, aside_ / "docs");
    return pairs;
  }
};

// The restoring start of a home whose ten notes were rewritten after the
// backup, with one real read or look at the kept home failing: each call
// in turn of each kind on each of its files and folders (its backup id and
// list of awaited folders, its documents folder, a folder and a note it
// holds), the documents beside the home and, for the documents folder, on
// another volume. The restore goes through, and each of the newer notes is
// in the kept home or in the listed before-restore backup, whichever start
// wrote it; the outcome names that backup or says what it kept. The first
// case restores that backup: the newer notes come back.
TEST_F(RestoreRootsE2eTest, AFailedReadOfTheKeptHomeNeverCostsTheNewerNotes) {
  const struct {
    std::string file, syscall, error;
    bool other_volume_too;
  } kinds[] = {
      {"backup-id", "read", "EIO", false},
      {"awaited-folders", "read", "EIO", false},
      {"documents", "newfstatat", "EIO", true},
      {"documents", "getdents64", "EIO", true},
      {"documents/f3", "newfstatat", "EIO", false},
      {"documents/f3/note.txt", "openat", "EACCES", false},
      {"documents/f3/note.txt", "read", "EIO", false},
  };
  for (const bool other_volume : {false, true}) {
    SCOPED_TRACE(other_volume ? "documents on another volume" : "documents beside the home");
    std::unique_ptr<testing::TempDir> elsewhere;
    if (other_volume) {
      elsewhere = testing::temp_dir_on_another_volume();
      if (!elsewhere) continue;
    }
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    ASSERT_NO_FATAL_FAILURE(start());
    docs_ = documents();
    if (other_volume) {
      docs_ = elsewhere->path() / "tarsk";
      fs::create_directories(docs_);
      ok("change_documents_root", {{"newPath", docs_.string()}, {"migrate", false}});
    }
    ASSERT_NO_FATAL_FAILURE(make_newer_notes());
    const std::string restore_id = stage_without_restart("b1");
    ASSERT_FALSE(restore_id.empty());
    ASSERT_NO_FATAL_FAILURE(keep_aside());
    const fs::path kept = data() / (".replaced-home-" + restore_id);
    bool undone = other_volume;
    int failed_calls = 0;
    for (const auto& kind : kinds) {
      if (other_volume && !kind.other_volume_too) continue;
      const int calls = calls_made(kind.syscall, kept / kind.file);
      for (int when = 1; when <= calls; ++when) {
        SCOPED_TRACE(kind.syscall + " of " + kind.file + " failing " + kind.error + " at call " +
                     std::to_string(when) + " of " + std::to_string(calls));
        ASSERT_NO_FATAL_FAILURE(put_back());
        ASSERT_NO_FATAL_FAILURE(start_failing(kind.syscall, kept / kind.file, kind.error, when));
        await_background();
        // The next start, as the user's would be.
        ASSERT_NO_FATAL_FAILURE(stop_traced());
        ASSERT_NO_FATAL_FAILURE(start());
        ok("list_backups");
        await_background();
        ++failed_calls;
        const Json outcome = ok("get_restore_outcome");
        EXPECT_EQ(outcome["status"], "applied") << outcome;
        EXPECT_EQ(live_notes("v1"), kFolders);
        EXPECT_EQ(newer_notes_kept(restore_id), kFolders) << run_->output();
        const auto listed = replaced_homes();
        if (!listed.empty()) {
          EXPECT_TRUE(outcome["beforeRestoreBackupId"] == listed[0]["id"] ||
                      outcome["kept"].is_string())
              << outcome;
        } else {
          EXPECT_TRUE(fs::exists(kept)) << "neither kept nor written";
          EXPECT_THAT(outcome["kept"].is_string() ? outcome["kept"].get<std::string>() : "",
                      HasSubstr(kept.string()))
              << outcome;
        }
        if (!undone && !listed.empty()) {
          undone = true;
          ASSERT_NO_FATAL_FAILURE(
              restore_through_restart("restore_backup", {{"backupId", listed[0]["id"]}}));
          EXPECT_EQ(live_notes("v2"), kFolders);
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
    EXPECT_GT(failed_calls, other_volume ? 2 : 10);
    run_.reset();
  }
}

// The shapes a documents root takes on users' machines: ~/Documents a link
// to another folder (documents on another disk or a synced folder), on the
// home's volume and on another; the root changed to a path typed with a
// trailing slash, or to one reached through a linked folder; HOME itself a
// link. Each restore goes through, lists the backup of the home it
// replaced (which the outcome names) and leaves nothing of itself behind;
// that backup is restored in turn (no restore is refused as queued), and
// gives the newer notes back.
enum class Shape {
  DocumentsLinked,
  DocumentsLinkedElsewhere,
  TrailingSlash,
  LinkedRoot,
  LinkedHome
};

class RestoreShapesE2eTest : public RestoreRootsE2eTest,
                             public ::testing::WithParamInterface<Shape> {};

TEST_P(RestoreShapesE2eTest, ARestoreInThisShapeFinishesAndListsItsUndo) {
  const Shape shape = GetParam();
  testing::TempDir real;
  std::unique_ptr<testing::TempDir> elsewhere;
  fs::path documents_real = real / "Documents";
  if (shape == Shape::DocumentsLinkedElsewhere) {
    elsewhere = testing::temp_dir_on_another_volume();
    if (!elsewhere) GTEST_SKIP() << "no other volume here";
    documents_real = elsewhere->path() / "Documents";
  }
  testing::EnvVars env;
  const fs::path linked_home = real / "home-link";
  switch (shape) {
    case Shape::DocumentsLinked:
    case Shape::DocumentsLinkedElsewhere:
      fs::create_directories(documents_real);
      fs::create_directory_symlink(documents_real, home_.path() / "Documents");
      break;
    case Shape::LinkedHome:
      fs::create_directory_symlink(home_.path(), linked_home);
      env.emplace_back("HOME", linked_home.string());
      break;
    default:
      break;
  }
  ASSERT_NO_FATAL_FAILURE(start(env));
  if (shape == Shape::TrailingSlash) {
    docs_ = real / "Docs";
    fs::create_directories(docs_);
    ok("change_documents_root", {{"newPath", docs_.string() + "/"}, {"migrate", false}});
  } else if (shape == Shape::LinkedRoot) {
    fs::create_directories(real / "Synced/Docs");
    fs::create_directory_symlink(real / "Synced", real / "linked");
    docs_ = real / "linked/Docs";
    ok("change_documents_root", {{"newPath", docs_.string()}, {"migrate", false}});
  }
  // A stored file as well, which the kept home keeps beside the folders.
  testing::write_file(docs_ / "images/a.png", "stored image");
  run_sql(
      "INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path) VALUES "
      "('s1', '" +
      core::sha256_hex("stored image") + "', 'a.png', 12, 'images/a.png')");
  ASSERT_NO_FATAL_FAILURE(make_newer_notes());

  ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", "b1"}}));
  EXPECT_EQ(live_notes("v1"), kFolders);
  const Json outcome = ok("get_restore_outcome");
  EXPECT_EQ(outcome["status"], "applied");
  const auto kept = replaced_homes();
  ASSERT_EQ(kept.size(), 1u) << run_->output();
  EXPECT_EQ(outcome["beforeRestoreBackupId"], kept[0]["id"]);
  EXPECT_EQ(outcome["kept"], nullptr);
  const std::vector<fs::path> roots = {home_.path(), real.path(), documents_real};
  EXPECT_THAT(leftovers(roots), ::testing::IsEmpty());

  // Its undo, restored like any backup.
  ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", kept[0]["id"]}}));
  EXPECT_EQ(live_notes("v2"), kFolders);
  EXPECT_EQ(testing::read_file(docs_ / "images/a.png"), "stored image");
  EXPECT_EQ(replaced_homes().size(), 2u);
  EXPECT_THAT(leftovers(roots), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Shapes, RestoreShapesE2eTest,
                         ::testing::Values(Shape::DocumentsLinked, Shape::DocumentsLinkedElsewhere,
                                           Shape::TrailingSlash, Shape::LinkedRoot,
                                           Shape::LinkedHome),
                         [](const auto& info) {
                           switch (info.param) {
                             case Shape::DocumentsLinked:
                               return "DocumentsLinked";
                             case Shape::DocumentsLinkedElsewhere:
                               return "DocumentsLinkedElsewhere";
                             case Shape::TrailingSlash:
                               return "TrailingSlash";
                             case Shape::LinkedRoot:
                               return "LinkedRoot";
                             default:
                               return "LinkedHome";
                           }
                         });

// A home on a file system that refuses RENAME_NOREPLACE: its first start
// makes the database, a backup is made, restored through the restart, and
// the restore's undo is listed. On a bindfs mount of the home where this
// machine can mount one (FUSE), and everywhere with the refusal injected
// into every renameat2 the program makes (EINVAL, as bindfs answers).
class RenameNoReplaceRefusedE2eTest : public testing::RestoreProgramTest {
 protected:
  void first_start_backup_and_restore(const testing::EnvVars& env) {
    ASSERT_NO_FATAL_FAILURE(start(env));
    write_set(3, "backed-up image");
    const testing::DataSet backed_up = current();
    const std::string id = ok("create_backup", {{"format", "sqlite"}})["id"];
    write_set(5, "newer image");
    ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", id}}));
    EXPECT_EQ(current(), backed_up);
    EXPECT_EQ(ok("get_restore_outcome")["status"], "applied");
    EXPECT_EQ(replaced_homes().size(), 1u) << run_->output();
  }
};

TEST_F(RenameNoReplaceRefusedE2eTest, ANewHomeOnBindfs) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
  // The home's folder itself is the mount (the test's own connections to
  // the database go through it too, as SQLite's shared memory must).
  testing::TempDir source;
  const auto mounted =
      testing::run_command("bindfs " + testing::shell_quote(source.path().string()) + " " +
                           testing::shell_quote(home_.path().string()) + " 2>&1");
  if (mounted.exit_code != 0) GTEST_SKIP() << "bindfs cannot mount here: " << mounted.output;
  // The program ends before the mount goes.
  struct Unmount {
    std::optional<testing::TarskRun>& run;
    fs::path at;
    ~Unmount() {
      run.reset();
      (void)testing::run_command("umount -l " + testing::shell_quote(at.string()));
    }
  } unmount{run_, home_.path()};
  // The flag is refused there, as the program meets it.
  testing::write_file(home_ / "a", "a");
  const auto refused = testing::run_command(
      "python3 -c \"import ctypes, os, sys; l = ctypes.CDLL(None, use_errno=True); "
      "r = l.renameat2(-100, sys.argv[1].encode(), -100, sys.argv[2].encode(), 1); "
      "print(os.strerror(ctypes.get_errno()) if r else 'renamed')\" " +
      testing::shell_quote((home_ / "a").string()) + " " +
      testing::shell_quote((home_ / "b").string()));
  EXPECT_THAT(refused.output, HasSubstr("Invalid argument"));
  ASSERT_NO_FATAL_FAILURE(first_start_backup_and_restore({}));
}

TEST_F(RenameNoReplaceRefusedE2eTest, ANewHomeWhereEveryRenameNoReplaceIsRefused) {
  launcher_ = {"strace",
               "-f",
               "-qq",
               "-o",
               "/dev/null",
               "-e",
               "trace=renameat2",
               "-e",
               "inject=renameat2:error=EINVAL",
               "--"};
  ASSERT_NO_FATAL_FAILURE(first_start_backup_and_restore({}));
  EXPECT_TRUE(fs::is_regular_file(data() / "tarsk.db"));
}

// A stored file of 160 MiB of zeros (a sparse disk image attached to a
// chat): its local backup is a few hundred KB, a thousandth of what it
// unpacks to, and restores whole; the file comes back sparse.
TEST_F(RestoreRootsE2eTest, ABundleHoldingALargeFileOfZerosRestores) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr std::uint64_t kSize = 160u << 20;
  const fs::path image = images() / "disk.img";
  fs::create_directories(images());
  testing::write_file(image, "");
  fs::resize_file(image, kSize);
  const auto digest = core::sha256_file(image);
  ASSERT_TRUE(digest);
  run_sql(
      "INSERT INTO stored_files (id, hash, original_name, size_bytes, storage_path) VALUES "
      "('disk', '" +
      *digest + "', 'disk.img', " + std::to_string(kSize) + ", 'images/disk.img')");
  const Json backup = ok("create_backup", {{"format", "sqlite"}});
  const std::uint64_t bundle = backup["fileSize"];
  EXPECT_LT(bundle * 500, kSize) << "the bundle is " << bundle << " bytes";
  fs::remove(image);
  testing::write_file(image, "written over since");
  ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", backup["id"]}}));
  EXPECT_EQ(ok("get_restore_outcome")["status"], "applied");
  EXPECT_EQ(fs::file_size(image), kSize);
  EXPECT_EQ(core::sha256_file(image).value_or(""), *digest);
  struct stat st {};
  ASSERT_EQ(::lstat(image.c_str(), &st), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, kSize / 64) << "not sparse";
}

// What a file of the documents root is beside its bytes, as stat, getfattr
// and getfacl tell it: owner, group, permission bits, modification time
// to the nanosecond, whether it is sparse, its user attributes, its ACL;
// and a folder's modification time.
std::string file_as_it_is(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string out = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                    std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_mtim.tv_sec) +
                    "." + std::to_string(st.st_mtim.tv_nsec);
  if (S_ISDIR(st.st_mode)) return out;
  out += " " + testing::read_file(path).substr(0, 16);
  if (static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size))
    out += " sparse";
  const std::string quoted = testing::shell_quote(path.string());
  out += " | " + testing::run_command("getfattr --absolute-names -d " + quoted + " 2>&1").output;
  out += " | " + testing::run_command("getfacl -cpn " + quoted + " 2>&1").output;
  return out;
}

// Through a WebDAV backup with the documents, its restore and that
// restore's undo, as root: another user's file, a file with a user
// attribute, one with an ACL granting another user read (0640), times
// before 1970 and after 2038 with their nanoseconds, a sparse image of 40
// MiB, a folder's time: each comes back as it was backed up, and the undo
// gives back each as the restore found it.
TEST_F(RestoreRootsE2eTest, FilesComeBackAsTheyWere) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners are given back by a restore run as root";
  testing::TempDir served;
  auto rclone = serve_webdav(served.path());
  ASSERT_NE(rclone, nullptr);
  ASSERT_NO_FATAL_FAILURE(start());
  use_rclone_target(rclone->port());
  run_sql(
      "INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_include_documents', 'true')");
  const fs::path folder = docs_ / "kept";
  const std::vector<std::string> files = {"owned.txt",  "tagged.txt", "acl.txt",        "old.txt",
                                          "future.txt", "disk.img",   "dated/inner.txt"};
  const auto shape = [&](const std::string& version) {
    for (const auto& name : files) testing::write_file(folder / name, version + " " + name);
    const auto quoted = [&](const std::string& name) {
      return testing::shell_quote((folder / name).string());
    };
    const bool first = version == "v1";
    const std::string script =
        "chown " + std::string(first ? "65534:65534 " : "0:0 ") + quoted("owned.txt") +
        " && setfattr -n user.colour -v " + (first ? "blue " : "red ") + quoted("tagged.txt") +
        " && chmod " + (first ? "0640 " : "0600 ") + quoted("acl.txt") +
        (first ? " && setfacl -m u:65534:r " + quoted("acl.txt") : std::string()) +
        " && touch -d '" + (first ? "1966-05-01 10:00:00.123456789" : "1999-01-01 00:00:00.5") +
        "' " + quoted("old.txt") + " && touch -d '" +
        (first ? "2100-01-01 00:00:00.987654321" : "2030-01-01 00:00:00.25") + "' " +
        quoted("future.txt") + " && truncate -s 40M " + quoted("disk.img") +
        " && printf x | dd of=" + quoted("disk.img") +
        " bs=1 seek=20000000 conv=notrunc status=none && touch -d '" +
        (first ? "2001-02-03 04:05:06.5" : "2011-02-03 04:05:06.75") + "' " + quoted("dated") +
        " 2>&1";
    const auto made = testing::run_command(script);
    EXPECT_EQ(made.exit_code, 0) << made.output;
  };
  const auto seen = [&] {
    std::map<std::string, std::string> found;
    for (const auto& name : files) found[name] = file_as_it_is(folder / name);
    found["dated/"] = file_as_it_is(folder / "dated");
    return found;
  };
  shape("v1");
  const auto backed_up = seen();
  EXPECT_THAT(backed_up.at("acl.txt"), HasSubstr("user:65534:r--"));
  EXPECT_THAT(backed_up.at("disk.img"), HasSubstr("sparse"));
  const std::string file = ok("webdav_backup");
  shape("v2");
  const auto changed = seen();
  ASSERT_NE(changed, backed_up);

  ASSERT_NO_FATAL_FAILURE(
      restore_through_restart("webdav_restore", {{"fileName", file}}, "get_webdav_sync_status"));
  EXPECT_EQ(seen(), backed_up);
  const auto kept = replaced_homes();
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", kept[0]["id"]}}));
  EXPECT_EQ(seen(), changed);
}

// A restore that fails at its start, one real system call of the apply
// made to fail at a time (the live folder's move aside, the journal's
// flush, the kept home's folder, the copy of the database): the home is as
// it was, and the outcome says the step, the path and the error.
TEST_F(RestoreRootsE2eTest, AFailedRestoreNamesItsStepPathAndError) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(make_newer_notes());
  const std::string restore_id = stage_without_restart("b1");
  ASSERT_FALSE(restore_id.empty());
  ASSERT_NO_FATAL_FAILURE(keep_aside());
  const struct {
    std::string syscall;
    fs::path path;
    std::string error;
  } cases[] = {
      {"rename", docs_ / "f0", "EIO"},
      {"fsync", data() / ".pending-restore/apply-journal.json.migrating", "EIO"},
      {"mkdir", data() / (".replaced-home-" + restore_id + ".migrating"), "ENOSPC"},
      {"link", data() / ".pending-restore/payload/tarsk.db", "EIO"},
      {"openat", data() / ".pending-restore/manifest.json", "EACCES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.syscall + " of " + c.path.string() + " failing " + c.error);
    ASSERT_NO_FATAL_FAILURE(put_back());
    ASSERT_NO_FATAL_FAILURE(start_failing(c.syscall, c.path, c.error, 1));
    const Json outcome = ok("get_restore_outcome");
    ASSERT_EQ(outcome["status"], "failed") << outcome;
    const std::string error = outcome["error"];
    EXPECT_THAT(error, HasSubstr("/")) << "no path";
    EXPECT_THAT(error, HasSubstr("(os error ")) << error;
    EXPECT_THAT(error, ::testing::Not(::testing::MatchesRegex("^IO error: [^/]*$")));
    EXPECT_EQ(live_notes("v2"), kFolders);
    ASSERT_NO_FATAL_FAILURE(stop_traced());
  }
}

// A restore asked while the last one cleans up (its replaced folders on
// their way into the kept home, held there by strace) is refused, saying
// that the last one is still finishing, not that one is queued; once the
// clean-up has ended, the same restore goes through.
TEST_F(RestoreRootsE2eTest, ARestoreAskedDuringTheCleanUpIsToldTheLastIsFinishing) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(make_newer_notes());
  const std::string restore_id = stage_without_restart("b1");
  ASSERT_FALSE(restore_id.empty());
  // The first replaced folder's move into the kept home waits 8 s.
  const fs::path replaced = docs_ / (".f0.tarsk-restore-" + restore_id + "-0.rollback");
  launcher_ = traced("renameat2", replaced, "delay_enter=8000000:when=1");
  ASSERT_NO_FATAL_FAILURE(start());
  launcher_.clear();
  ok("list_backups");
  EXPECT_TRUE(fs::exists(data() / ".pending-restore/committed"));
  EXPECT_EQ(error("restore_backup", {{"backupId", "b1"}}),
            "Validation error: The previous restore is still finishing (its clean-up and the "
            "backup of the data it replaced); try again once it has");
  await_background();
  const auto kept = replaced_homes();
  ASSERT_EQ(kept.size(), 1u) << run_->output();
  ASSERT_NO_FATAL_FAILURE(stop_traced());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", kept[0]["id"]}}));
  EXPECT_EQ(live_notes("v2"), kFolders);
}

// The size a restore's answer names for the before-restore backup of a
// home of 3,000 small files, as written: within 2 % (the bundle's headers,
// names and folder entries counted, not only the files' bytes).
TEST_F(RestoreRootsE2eTest, TheNamedSizeOfTheUndoCountsItsHeaders) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kFiles = 3000;
  std::vector<core::testing::PyZipEntry> entries = {
      {"tarsk.db", testing::read_file(copy_of_database("backed-up.db"))}, {"metadata.json", "{}"}};
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "notes-" + std::to_string(i % 30) + "/n" + std::to_string(i) + ".txt";
    testing::write_file(docs_ / name, "newer " + std::to_string(i) + std::string(i % 200, 'x'));
    entries.push_back({"documents/" + name, "older " + std::to_string(i)});
  }
  core::testing::write_py_zip(home_.path() / "many.zip", entries);
  register_file("many", home_.path() / "many.zip");
  const std::string old_token = info_.token;
  const auto invoked = testing::invoke_program(
      home_.path(), "restore_backup " + testing::shell_quote(Json{{"backupId", "many"}}.dump()),
      home_.path() / "invoke.err");
  ASSERT_EQ(invoked.code, 0) << invoked.err;
  const auto answer = base::json::parse(invoked.out);
  ASSERT_TRUE(answer && (*answer)["beforeRestoreBackupBytes"].is_number_unsigned()) << invoked.out;
  const std::uint64_t told = (*answer)["beforeRestoreBackupBytes"];
  ASSERT_TRUE(await_restart(old_token, "list_backups")) << run_->output();
  ASSERT_NO_FATAL_FAILURE(await_replaced_home());
  const auto kept = replaced_homes();
  ASSERT_EQ(kept.size(), 1u);
  const std::uint64_t written = kept[0]["fileSize"];
  EXPECT_NEAR(static_cast<double>(written), static_cast<double>(told), told * 0.02)
      << "told " << told << ", written " << written;
}

}  // namespace
}  // namespace tarsk
