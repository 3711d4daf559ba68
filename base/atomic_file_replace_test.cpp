// Replacing a file of the user's over what its caller read: the staging
// file nobody else can open, the check on the file written, hard links,
// and the write in place that a stop or a failure at any of its steps
// leaves as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::base {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::names_in;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

const std::string kOld = "{\n  \"theme\": \"dark\",\n  \"model\": \"opus\"\n}\n";
const std::string kNew =
    "{\n  \"theme\": \"dark\",\n  \"model\": \"opus\",\n  \"env\": {\"K\": \"tk-1\"}\n}\n";

FileReplacement replacement(const fs::path& target, const fs::path& record,
                            const std::string& from = kOld, const std::string& to = kNew) {
  return {.target = target,
          .expected = from,
          .bytes = to,
          .attributes_for_new = nullptr,
          .new_mode = 0600,
          .in_place_record = record,
          .step = nullptr};
}

// Whatever the step, nothing that holds the new bytes beside the file can
// be opened by another user: a staging folder is 0700 and this process's.
TEST(ReplaceFileCheckedTest, NothingStagedIsOpenToOthersAndTheFileKeepsWhatItCarries) {
  testing::TempDir dir;
  const fs::path target = dir / "auth.json";
  write_file(target, kOld);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const bool xattrs = ::setxattr(target.c_str(), "user.origin", "dotfiles", 8, 0) == 0;
  if (!xattrs) std::cout << "no user attributes here: only the bits are checked\n";
  const auto before = [&] {
    const int fd = ::open(target.c_str(), O_RDONLY);
    auto attributes = file_attributes(fd);
    ::close(fd);
    return *attributes;
  }();
  int steps = 0;
  FileReplacement change = replacement(target, dir / "records" / "auth.json.writing");
  change.step = [&](const fs::path&) {
    ++steps;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp.") == std::string::npos) continue;
      const struct stat info = stat_of(entry.path());
      if (S_ISDIR(info.st_mode)) {
        EXPECT_EQ(info.st_mode & 07777, 0700u) << name;
        EXPECT_EQ(info.st_uid, ::geteuid()) << name;
      } else {
        EXPECT_EQ(info.st_mode & 077, 0u) << name;
      }
    }
    return std::error_code();
  };
  auto replaced = replace_file_checked(change);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced);
  EXPECT_GE(steps, 3);
  EXPECT_EQ(read_file(target), kNew);
  const int fd = ::open(target.c_str(), O_RDONLY);
  EXPECT_EQ(*file_attributes(fd), before);
  ::close(fd);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"auth.json"});
}

// The check is made on the file the write goes to: a tool that renames a
// file of its own over the path, or makes one where there was none, keeps
// it, whichever way the write would have gone.
TEST(ReplaceFileCheckedTest, AFileReplacedBeforeTheWriteKeepsTheOtherWritersFile) {
  enum class Way { rename, hard_linked, made_anew, removal };
  for (const Way way : {Way::rename, Way::hard_linked, Way::made_anew, Way::removal}) {
    SCOPED_TRACE(static_cast<int>(way));
    testing::TempDir dir;
    const fs::path target = dir / "settings.json";
    if (way != Way::made_anew) write_file(target, kOld);
    if (way == Way::hard_linked) fs::create_hard_link(target, dir / "dotfiles.json");
    const std::string theirs = "{\"theirs\": true}";
    FileReplacement change = replacement(target, dir / "settings.json.writing");
    if (way == Way::made_anew) change.expected.reset();
    if (way == Way::removal) change.bytes.reset();
    change.step = [&](const fs::path& path) {
      if (path == target) {
        write_file(dir / "theirs.tmp", theirs);
        fs::rename(dir / "theirs.tmp", target);
      }
      return std::error_code();
    };
    auto replaced = replace_file_checked(change);
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(*replaced);
    EXPECT_EQ(read_file(target), theirs);
    if (way == Way::hard_linked) {
      EXPECT_EQ(read_file(dir / "dotfiles.json"), kOld);
    }
    fs::remove(target);
    fs::remove(dir / "dotfiles.json");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  }
}

// A file with more than one name is written in place: every name sees
// the new bytes, the link count stays, and the record is gone.
TEST(ReplaceFileCheckedTest, AHardLinkedFileIsWrittenInPlace) {
  testing::TempDir dir;
  fs::create_directories(dir / "dotfiles");
  const fs::path target = dir / "settings.json";
  write_file(dir / "dotfiles/settings.json", kOld);
  fs::create_hard_link(dir / "dotfiles/settings.json", target);
  const ino_t inode = stat_of(target).st_ino;
  const fs::path record = dir / "backups/claude_code/settings.json.writing";
  auto replaced = replace_file_checked(replacement(target, record));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(read_file(dir / "dotfiles/settings.json"), kNew);
  EXPECT_EQ(stat_of(target).st_ino, inode);
  EXPECT_EQ(stat_of(target).st_nlink, 2u);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(stat_of(record.parent_path()).st_mode & 07777, 0700u);

  // Without a place for the record it is not written at all.
  auto refused = replace_file_checked(replacement(target, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, ReplacementStep::in_place);
  EXPECT_EQ(refused.error().error, std::errc::not_supported);
}

// Runs a write in a child, killed at its `stop_at`-th step; answers
// whether it ran to its end.
bool write_in_child(const FileReplacement& change, int stop_at) {
  const pid_t child = ::fork();
  if (child == 0) {
    int step = 0;
    FileReplacement stopped = change;
    stopped.step = [&](const fs::path&) {
      if (++step == stop_at) ::raise(SIGKILL);
      return std::error_code();
    };
    ::_exit(replace_file_checked(stopped) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) ? WEXITSTATUS(status) == 0 : WTERMSIG(status) == SIGKILL);
  return WIFEXITED(status);
}

// Stopped at each of its steps in turn, a write in place or by rename
// leaves the file old or new, never a mix, once the record of a write in
// place has been undone (the old bytes back); the sweep then finds what a
// stop left beside the file. Made to fail at each step in turn, it
// answers the failure with the file as it was and nothing left beside it.
TEST(ReplaceFileCheckedTest, AWriteStoppedOrFailedAtEachStepLeavesTheOldOrTheNew) {
  // Growing, and shrinking (a stop before the truncation leaves the tail of
  // the longer text after the shorter one).
  for (const auto& [from, to] : {std::pair{kOld, kNew}, std::pair{kNew, kOld}}) {
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(in_place ? "in place, " : "by rename, ") +
                   (from == kOld ? "growing" : "shrinking"));
      const auto set_up = [&, from = from](const fs::path& home) {
        const fs::path target = home / "settings.json";
        write_file(target, from);
        if (in_place) fs::create_hard_link(target, home / "link.json");
        return target;
      };
      const std::vector<std::string> only_the_files =
          in_place ? std::vector<std::string>{"link.json", "settings.json"}
                   : std::vector<std::string>{"settings.json"};
      int steps_seen = 0;
      bool finished = false;
      bool torn_seen = false;
      for (int stop_at = 1; !finished && stop_at < 30; ++stop_at) {
        SCOPED_TRACE(stop_at);
        testing::TempDir dir;
        const fs::path target = set_up(dir / "home");
        const fs::path record = dir / "records/settings.json.writing";
        finished = write_in_child(replacement(target, record, from, to), stop_at);
        if (fs::exists(record)) {
          const std::string left = read_file(target);
          torn_seen = torn_seen || (left != from && left != to);
          const auto undone = undo_interrupted_write_in_place(record);
          ASSERT_TRUE(undone);
          EXPECT_NE(*undone, InPlaceUndo::not_ours);
          EXPECT_EQ(read_file(target), from);
        }
        remove_stale_temporaries(target);
        const std::string now = read_file(target);
        EXPECT_TRUE(now == from || now == to) << now;
        if (finished) {
          EXPECT_EQ(now, to);
        }
        EXPECT_EQ(names_in(dir / "home"), only_the_files);
        EXPECT_FALSE(fs::exists(record));
        steps_seen = stop_at;
      }
      EXPECT_TRUE(finished);
      EXPECT_GE(steps_seen, in_place ? 5 : 4);
      EXPECT_EQ(torn_seen, in_place && from == kNew);

      for (int fail_at = 1; fail_at < steps_seen; ++fail_at) {
        SCOPED_TRACE("failed at " + std::to_string(fail_at));
        testing::TempDir dir;
        const fs::path target = set_up(dir / "home");
        FileReplacement change =
            replacement(target, dir / "records/settings.json.writing", from, to);
        int step = 0;
        change.step = [&](const fs::path&) {
          return ++step == fail_at ? std::make_error_code(std::errc::io_error) : std::error_code();
        };
        const auto replaced = replace_file_checked(change);
        if (replaced) {
          // Only the removal of the empty staging folder may fail that way,
          // after the rename: the folder is left for the sweep.
          EXPECT_FALSE(in_place);
          EXPECT_EQ(read_file(target), to);
          EXPECT_EQ(remove_stale_temporaries(target), 1u);
        } else {
          EXPECT_EQ(replaced.error().error, std::errc::io_error);
          EXPECT_EQ(read_file(target), from);
        }
        EXPECT_EQ(names_in(dir / "home"), only_the_files);
        EXPECT_FALSE(fs::exists(dir / "records/settings.json.writing"));
      }
    }
  }
}

// The record of a write in place reads back as written, and nothing else
// reads as one.
TEST(ReplaceFileCheckedTest, InPlaceRecordsReadBackAndNothingElseDoes) {
  const InPlaceRecord record{.target = "/home/u/.claude/settings.json",
                             .old_bytes = std::string("a\0b\n", 4),
                             .new_bytes = ""};
  const std::string text = in_place_record_text(record);
  EXPECT_EQ(parse_in_place_record(text), record);
  const std::string header = "tarsk in-place write 1\n";
  const std::string body = "/a" + std::string("xy");
  for (const std::string& bad : {
           std::string(),
           text.substr(0, text.size() - 1),
           text + "z",
           "tarsk in-place write 2\n2 1 1\n" + body,
           header + "2 1 1" + body,
           header + "2 01 1\n" + body,
           header + "2 1 +1\n" + body,
           header + "2  1 1\n" + body,
           header + "0 2 2\n" + "xyxy",
           header + "2 1 1\nab" + "xy",
           header + "2 18446744073709551615 1\n" + body,
           header + "3 1 0\n/a\0x" + std::string(),
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_in_place_record(bad));
  }
}

// What the undo of a stopped write in place does with what it finds.
TEST(ReplaceFileCheckedTest, TheUndoPutsBackOnlyWhatTheWriteCouldHaveLeft) {
  const struct {
    const char* name;
    std::optional<std::string> now;  // none: the file is gone
    InPlaceUndo outcome;
    std::optional<std::string> after;
  } cases[] = {
      {"new", kNew, InPlaceUndo::put_back, kOld},
      {"torn", kNew.substr(0, kOld.size() + 5), InPlaceUndo::put_back, kOld},
      {"longer, not truncated", kNew + "xx", InPlaceUndo::not_ours, kNew + "xx"},
      {"old", kOld, InPlaceUndo::untouched, kOld},
      {"another program's", "{\"theirs\": 1}", InPlaceUndo::not_ours, "{\"theirs\": 1}"},
      {"gone", std::nullopt, InPlaceUndo::not_ours, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path target = dir / "settings.json";
    const fs::path record = dir / "settings.json.writing";
    if (c.now) write_file(target, *c.now);
    write_file(record, in_place_record_text({target, kOld, kNew}));
    const auto undone = undo_interrupted_write_in_place(record);
    ASSERT_TRUE(undone);
    EXPECT_EQ(*undone, c.outcome);
    EXPECT_EQ(fs::exists(target), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(read_file(target), *c.after);
    }
    EXPECT_FALSE(fs::exists(record));
  }

  // A record this program did not write, or one over the bound, is kept.
  testing::TempDir dir;
  write_file(dir / "bad.writing", "not a record");
  EXPECT_EQ(undo_interrupted_write_in_place(dir / "bad.writing").error(), std::errc::bad_message);
  write_file(dir / "huge.writing", "");
  fs::resize_file(dir / "huge.writing", kMaxInPlaceRecordBytes + 1);
  EXPECT_EQ(undo_interrupted_write_in_place(dir / "huge.writing").error(),
            std::errc::file_too_large);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"bad.writing", "huge.writing"}));
}

}  // namespace
}  // namespace tarsk::base
