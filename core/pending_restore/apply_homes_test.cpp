// Restores of homes of a real shape, with the bundles the program writes:
// files of several modes and times given back as they were, by the restore
// and by its undo, and a documents root of many folders whose every
// replaced folder the undo gives back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "core/backup/backup_bundle.hpp"
#include "core/file_store.hpp"
#include "core/pending_restore/apply.hpp"
#include "core/pending_restore/replaced_home.hpp"
#include "core/pending_restore/staging.hpp"
#include "core/testing/backup_archives.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;
using Kind = PendingRestoreOutcome::Kind;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

// A home with a live database (a copy of the migrated template) and a
// documents root beside it.
struct ShapedHome {
  tarsk::testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path docs;

  explicit ShapedHome(const std::string& docs_name = "docs") : docs(dir / docs_name) {
    fs::create_directories(home);
    fs::create_directories(docs);
    fs::copy_file(db_testing::migrated_template_file(), home / "tarsk.db");
  }

  // A bundle of the documents root as it is now, written as the program
  // writes its bundles (the stored files `media` names in its media list).
  fs::path bundle_of_documents(const std::string& name,
                               const std::vector<BackupMediaEntry>& media = {}) {
    const fs::path database = dir / (name + ".db");
    fs::copy_file(db_testing::migrated_template_file(), database);
    BackupBundleRequest request;
    request.bundle_path = dir / (name + ".zip");
    request.database_path = database;
    request.documents_root = docs;
    request.media = media;
    request.documents_folder = docs;
    request.object_counts = "{}";
    EXPECT_TRUE(write_backup_zip(request));
    return request.bundle_path;
  }

  // Stages the bundle and applies it as the program does, the kept home
  // written as the before-restore backup: that backup's file.
  fs::path restore(const fs::path& bundle) {
    auto staged = stage_pending_restore(bundle, home, docs);
    EXPECT_TRUE(staged) << (staged ? "" : staged.error().display());
    ApplyOptions options;
    options.clean_up_later = true;
    const auto applied = apply_pending_restore(home, options);
    EXPECT_TRUE(applied && applied->kind == Kind::Applied)
        << (applied ? applied->error : applied.error());
    finish_applied_restore(home);
    auto conn = tarsk::testing::open_test_database(home / "tarsk.db");
    const auto written = write_kept_replaced_homes(home, conn);
    EXPECT_EQ(written.size(), 1u);
    return written.empty() ? fs::path() : written[0].file;
  }
};

struct FileState {
  unsigned mode = 0;
  std::int64_t mtime = 0;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileState& stamp) {
  return out << std::oct << stamp.mode << std::dec << " " << stamp.mtime << " " << stamp.bytes;
}

FileState state_of(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return {};
  return {static_cast<unsigned>(st.st_mode & 07777), st.st_mtim.tv_sec, read_file(file)};
}

void put_file(const fs::path& file, const FileState& stamp) {
  if (fs::exists(file)) fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  write_file(file, stamp.bytes);
  const struct timespec times[2] = {{stamp.mtime, 0}, {stamp.mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), stamp.mode), 0);
}

// 2020-01-02 03:04:05 UTC and 2020-06-01 00:00:00 UTC.
constexpr std::int64_t kJanuary2020 = 1577934245;
constexpr std::int64_t kJune2020 = 1590969600;

// The user the permission cases run as: not root, the owner of the home.
constexpr uid_t kModesUser = 65534;

// The restore gives every file the mode and time its bundle recorded (a
// script its execute bit, a read-only file its read-only mode, a note its
// 2020 time); the undo gives back those the restore replaced; a stored file
// stays the program's own, readable and writable by its owner and never
// executable, whatever its entry says.
void modes_and_times_come_back() {
  ShapedHome home;
  const std::map<std::string, FileState> backed_up = {
      {"notes/script.sh", {0755, kJanuary2020, "#!/bin/sh\necho backed up\n"}},
      {"files/secret.txt", {0440, kJanuary2020, "backed-up secret"}},
      {"notes/todo.txt", {0644, kJune2020, "backed-up list"}},
      {"images/stored.png", {0750, kJune2020, "backed-up image"}},
  };
  for (const auto& [path, stamp] : backed_up) put_file(home.docs / path, stamp);
  const fs::path bundle = home.bundle_of_documents(
      "backup", {{"images/stored.png", sha256_hex(std::string_view("backed-up image")), 15}});
  // Since then every file changed: other bytes, modes and times.
  const std::map<std::string, FileState> live = {
      {"notes/script.sh", {0700, kJune2020 + 100, "#!/bin/sh\necho live\n"}},
      {"files/secret.txt", {0600, kJune2020 + 200, "live secret"}},
      {"notes/todo.txt", {0600, kJune2020 + 300, "live list"}},
      {"images/stored.png", {0640, kJune2020 + 400, "live image"}},
  };
  for (const auto& [path, stamp] : live) put_file(home.docs / path, stamp);

  const fs::path before_restore = home.restore(bundle);
  for (auto [path, stamp] : backed_up) {
    SCOPED_TRACE(path);
    if (path == "images/stored.png") stamp.mode = 0640;
    EXPECT_EQ(state_of(home.docs / path), stamp);
  }
  ASSERT_FALSE(before_restore.empty());
  home.restore(before_restore);
  for (const auto& [path, stamp] : live) {
    SCOPED_TRACE(path + ", after the undo");
    EXPECT_EQ(state_of(home.docs / path), stamp);
  }
}

TEST(PendingRestoreHomesTest, FilesComeBackWithTheirModesAndTimes) { modes_and_times_come_back(); }

// The same run by a user without root (started through setpriv), in a
// process of its own (the bundle's writer starts programs, which a forked
// copy of a threaded test cannot), with a temporary folder that user owns.
TEST(PendingRestoreHomesTest, FilesComeBackWithTheirModesAndTimesAsAUserWithoutRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "run as such a user already";
  const fs::path tmp = fs::temp_directory_path() / ("tarsk-modes-" + std::to_string(::getpid()));
  ASSERT_TRUE(fs::create_directory(tmp));
  ASSERT_EQ(::chown(tmp.c_str(), kModesUser, kModesUser), 0);
  const std::string tmp_variable = "TMPDIR=" + tmp.string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string user = std::to_string(kModesUser);
  const std::string reuid = "--reuid=" + user, regid = "--regid=" + user;
  const pid_t child = ::fork();
  if (child == 0) {
    ::putenv(const_cast<char*>(tmp_variable.c_str()));
    const char* argv[] = {
        "/usr/bin/setpriv",
        reuid.c_str(),
        regid.c_str(),
        "--clear-groups",
        "--",
        self.c_str(),
        "--gtest_filter=PendingRestoreHomesTest.FilesComeBackWithTheirModesAndTimes",
        nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::remove_all(tmp);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 127) << "setpriv could not be started";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed as the user (its output is above)";
}

// A bundle of an earlier build records no modes or times: its files come
// as they always did, readable by all and writable by their owner under
// the process's mask, at the time they were written.
TEST(PendingRestoreHomesTest, ABundleWithoutModesRestoresAsBefore) {
  ShapedHome home;
  put_file(home.docs / "notes/todo.txt", {0600, kJune2020, "live list"});
  fs::copy_file(db_testing::migrated_template_file(), home.dir / "old.db");
  testing::write_py_zip(home.dir / "old.zip", {{"tarsk.db", read_file(home.dir / "old.db")},
                                               {"metadata.json", "{}"},
                                               {"documents/notes/todo.txt", "backed-up list"}});
  const mode_t mask = ::umask(0);
  ::umask(mask);
  home.restore(home.dir / "old.zip");
  const FileState restored = state_of(home.docs / "notes/todo.txt");
  EXPECT_EQ(restored.mode, 0644u & ~mask);
  EXPECT_EQ(restored.bytes, "backed-up list");
  EXPECT_GT(restored.mtime, kJune2020);
}

// A documents root of 1,500 folders (a root set to the user's Documents),
// each replaced by the restore: every replaced folder reaches the kept
// home, its backup holds each, and the undo gives each back, the user's
// own files beside them untouched throughout.
TEST(PendingRestoreHomesTest, ADocumentsRootOfManyFoldersKeepsEveryReplacedFolder) {
  constexpr int kFolders = 1500;
  // Paths long enough that the kept home's list of them passes 64 KiB.
  ShapedHome home("Documents/the folder the user keeps everything of theirs in");
  const auto folder = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "project %04d", i);
    return std::string(name);
  };
  for (int i = 0; i < kFolders; ++i)
    write_file(home.docs / folder(i) / "doc.txt", "backed up " + std::to_string(i));
  const fs::path bundle = home.bundle_of_documents("backup");
  for (int i = 0; i < kFolders; ++i) {
    write_file(home.docs / folder(i) / "doc.txt", "live " + std::to_string(i));
    write_file(home.docs / folder(i) / "mine.txt", "mine " + std::to_string(i));
  }
  const fs::path before_restore = home.restore(bundle);
  ASSERT_FALSE(before_restore.empty());
  const auto kept = testing::zipfile_entries(before_restore);
  int missing = 0;
  for (int i = 0; i < kFolders; ++i) {
    EXPECT_EQ(read_file(home.docs / folder(i) / "doc.txt"), "backed up " + std::to_string(i));
    EXPECT_EQ(read_file(home.docs / folder(i) / "mine.txt"), "mine " + std::to_string(i));
    const std::string entry = "documents/" + folder(i) + "/doc.txt|";
    if (std::none_of(kept.begin(), kept.end(),
                     [&](const std::string& line) { return line.starts_with(entry); }))
      ++missing;
  }
  EXPECT_EQ(missing, 0) << "replaced folders missing from the before-restore backup";
  home.restore(before_restore);
  for (int i = 0; i < kFolders; ++i) {
    EXPECT_EQ(read_file(home.docs / folder(i) / "doc.txt"), "live " + std::to_string(i));
    EXPECT_EQ(read_file(home.docs / folder(i) / "mine.txt"), "mine " + std::to_string(i));
  }
}

}  // namespace
}  // namespace tarsk::core::pending_restore
