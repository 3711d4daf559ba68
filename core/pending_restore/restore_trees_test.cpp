#include "core/pending_restore/restore_trees.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "core/pending_restore/restore_files.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

// Every file under `root` by relative path, with its bytes.
std::map<std::string, std::string> files_of(const fs::path& root) {
  std::map<std::string, std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (fs::is_regular_file(entry.symlink_status()))
      found[entry.path().lexically_relative(root)] = read_file(entry);
  return found;
}

// The step hook's count of the steps a child takes before it is killed.
std::size_t steps_taken = 0;
std::size_t kill_at = 0;
int count_and_stop(std::string_view, const fs::path&) {
  if (++steps_taken == kill_at) ::kill(::getpid(), SIGKILL);
  return 0;
}

// A replaced folder merged into one that holds some of its entries' kind
// already (the kept home's links of stored files): moved by the side with
// fewer entries, stopped at each step in turn and moved again. No entry is
// ever lost or left in both; the second move finishes.
TEST(RestoreTreesTest, AMergeStoppedAtEachStepLosesNothing) {
  struct Case {
    const char* label;
    int in_source;
    int in_destination;
  } const cases[] = {{"the folder there has fewer", 40, 3}, {"the moved one has fewer", 3, 40}};
  for (const Case& c : cases) {
    std::size_t stop = 1;
    for (; stop < 200; ++stop) {
      SCOPED_TRACE(::testing::Message() << c.label << ", stopped before step " << stop);
      tarsk::testing::TempDir dir;
      std::map<std::string, std::string> all;
      for (int i = 0; i < c.in_source; ++i) {
        write_file(dir / "replaced" / ("s" + std::to_string(i)), "s" + std::to_string(i));
        all["s" + std::to_string(i)] = "s" + std::to_string(i);
      }
      write_file(dir / "replaced/deep/d", "d");
      all["deep/d"] = "d";
      for (int i = 0; i < c.in_destination; ++i) {
        write_file(dir / "kept/images" / ("k" + std::to_string(i)), "k" + std::to_string(i));
        all["k" + std::to_string(i)] = "k" + std::to_string(i);
      }
      const pid_t child = ::fork();
      if (child == 0) {
        steps_taken = 0;
        kill_at = stop;
        set_restore_step_hook(count_and_stop);
        ::_exit(move_tree_into(dir / "replaced", dir / "kept/images") ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const bool stopped = WIFSIGNALED(status);
      // Each entry in one of the two, once.
      auto found = files_of(dir / "replaced");
      for (const auto& [path, bytes] : files_of(dir / "kept/images"))
        EXPECT_TRUE(found.emplace(path, bytes).second) << path << " is in both";
      EXPECT_EQ(found, all);
      if (fs::exists(dir / "replaced")) {
        ASSERT_TRUE(move_tree_into(dir / "replaced", dir / "kept/images"));
      }
      EXPECT_FALSE(fs::exists(dir / "replaced"));
      EXPECT_EQ(files_of(dir / "kept/images"), all);
      if (::testing::Test::HasFailure() || !stopped) break;
    }
    EXPECT_GT(stop, 3u);
  }
}

// A name the folder there holds that the moved one holds too (a file, or a
// folder of its own) is not moved aside by the fewer-entries move: each
// entry of the moved folder goes in by name, its file replacing the one
// there, and what only the folder there held stays.
TEST(RestoreTreesTest, AMergeWithANameInBothMovesEntryByEntry) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder in both" : "a file in both");
    tarsk::testing::TempDir dir;
    std::map<std::string, std::string> all;
    for (int i = 0; i < 20; ++i) {
      write_file(dir / "replaced" / ("s" + std::to_string(i)), "s" + std::to_string(i));
      all["s" + std::to_string(i)] = "s" + std::to_string(i);
    }
    write_file(dir / "kept/images/k", "k");
    all["k"] = "k";
    if (folder) {
      write_file(dir / "replaced/both/moved", "moved");
      write_file(dir / "kept/images/both/there", "there");
      all["both/moved"] = "moved";
      all["both/there"] = "there";
    } else {
      write_file(dir / "replaced/both", "moved");
      write_file(dir / "kept/images/both", "there");
      all["both"] = "moved";
    }
    ASSERT_TRUE(move_tree_into(dir / "replaced", dir / "kept/images"));
    EXPECT_FALSE(fs::exists(dir / "replaced"));
    EXPECT_EQ(files_of(dir / "kept/images"), all);
  }
}

// Across volumes, what is neither file, folder nor link (a pipe of the
// user's) is not copied: it stays where it was with the folders on the
// way to it, named; the rest is copied whole and only then removed.
TEST(RestoreTreesTest, WhatACopyAcrossVolumesCannotTakeStaysAndIsNamed) {
  const auto other_volume = tarsk::testing::temp_dir_on_another_volume();
  if (!other_volume) GTEST_SKIP() << "no other volume here";
  tarsk::testing::TempDir dir;
  const fs::path source = other_volume->path() / "replaced";
  write_file(source / "a.txt", "a");
  write_file(source / "sub/b.txt", "b");
  ASSERT_EQ(::mkfifo((source / "sub/pipe").c_str(), 0600), 0);
  fs::create_symlink("a.txt", source / "link");
  std::vector<fs::path> kept;
  ASSERT_TRUE(move_tree_into(source, dir / "into", nullptr, &kept));
  EXPECT_EQ(kept, std::vector<fs::path>{source / "sub/pipe"});
  EXPECT_EQ(files_of(dir / "into"),
            (std::map<std::string, std::string>{{"a.txt", "a"}, {"sub/b.txt", "b"}}));
  EXPECT_EQ(fs::read_symlink(dir / "into/link"), "a.txt");
  EXPECT_EQ(tarsk::testing::names_in(source), std::vector<std::string>{"sub"});
  EXPECT_EQ(tarsk::testing::names_in(source / "sub"), std::vector<std::string>{"pipe"});
  // Without a place to name it, the move fails and removes nothing.
  fs::remove_all(dir / "into");
  write_file(source / "a.txt", "a");
  EXPECT_FALSE(move_tree_into(source, dir / "into"));
  EXPECT_EQ(read_file(source / "a.txt"), "a");
}

// What comes into the source while a copy across volumes runs: at the copy
// of the second folder's file, a file lands in the folder copied first and
// that folder's file is written again. Only what the copy took goes, as it
// took it: the newcomer and the changed file stay, with their folder,
// named; the rest is moved.
fs::path copying_source;
std::vector<fs::path> copies_renamed;

int change_the_first_folder_at_the_second_copy(std::string_view step, const fs::path& path) {
  if (step != "rename" || !path.filename().string().ends_with(".tarsk-restore-copy")) return 0;
  copies_renamed.push_back(path.parent_path().filename());
  if (copies_renamed.size() == 2) {
    const fs::path first = copying_source / copies_renamed[0];
    write_file(first / "came-later.txt", "came after its folder was copied");
    write_file(first / "note.txt", "written again after its copy");
  }
  return 0;
}

TEST(RestoreTreesTest, AMoveAcrossVolumesRemovesOnlyWhatItCopied) {
  const auto other_volume = tarsk::testing::temp_dir_on_another_volume();
  if (!other_volume) GTEST_SKIP() << "no other volume here";
  tarsk::testing::TempDir dir;
  copying_source = other_volume->path() / "replaced";
  write_file(copying_source / "a/note.txt", "a");
  write_file(copying_source / "b/note.txt", "b");
  copies_renamed.clear();
  set_restore_step_hook(change_the_first_folder_at_the_second_copy);
  std::vector<fs::path> kept;
  const auto moved = move_tree_into(copying_source, dir / "into", nullptr, &kept);
  set_restore_step_hook(nullptr);
  ASSERT_TRUE(moved) << moved.error().display();
  ASSERT_EQ(copies_renamed.size(), 2u);
  const fs::path first = copies_renamed[0];
  const fs::path second = copies_renamed[1];
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<fs::path>{copying_source / first / "came-later.txt",
                                         copying_source / first / "note.txt"}));
  EXPECT_EQ(files_of(copying_source),
            (std::map<std::string, std::string>{
                {(first / "came-later.txt").string(), "came after its folder was copied"},
                {(first / "note.txt").string(), "written again after its copy"}}));
  EXPECT_EQ(files_of(dir / "into"),
            (std::map<std::string, std::string>{{"a/note.txt", "a"}, {"b/note.txt", "b"}}));
  // Without a place to name them, the move says so.
  write_file(other_volume->path() / "again/x.txt", "x");
  copying_source = other_volume->path() / "again";
  write_file(copying_source / "y/z.txt", "z");
  copies_renamed.clear();
  set_restore_step_hook(change_the_first_folder_at_the_second_copy);
  const auto failed = move_tree_into(copying_source, dir / "into2");
  set_restore_step_hook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("came or changed after it was copied"), std::string::npos)
      << failed.error().message();
}

// A copy run again after a stop keeps what is there only where it holds
// the source's bytes: a file of the same size and other bytes (not a copy
// of this one) is copied over. Each copy has its source's exact mode,
// whatever the process's mask, and its time.
TEST(RestoreTreesTest, ACopyRunAgainTakesOnlyTheSourcesOwnBytesAsCopied) {
  tarsk::testing::TempDir dir;
  write_file(dir / "source/same.txt", "same");
  write_file(dir / "source/other.txt", "mine");
  write_file(dir / "source/new.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((dir / "source/new.sh").c_str(), 0770), 0);
  const struct timespec times[2] = {{1577934245, 0}, {1577934245, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "source/new.sh").c_str(), times, 0), 0);
  write_file(dir / "into/same.txt", "same");
  write_file(dir / "into/other.txt", "xxxx");
  const mode_t mask = ::umask(077);
  const auto copied = copy_tree_synced(dir / "source", dir / "into");
  ::umask(mask);
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(files_of(dir / "into"), files_of(dir / "source"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "into/new.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1577934245);
}

}  // namespace
}  // namespace tarsk::core::pending_restore
