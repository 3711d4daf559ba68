#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::base {
namespace {

using tarsk::testing::names_in;
using tarsk::testing::read_file;

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicFileTest, WritesAndReplacesWithExactModeAndNoLeftovers) {
  for (const Flush flush : {Flush::durable, Flush::process_only}) {
    SCOPED_TRACE(flush == Flush::durable ? "durable" : "process only");
    testing::TempDir dir;
    const fs::path file = dir / "state.json";
    const auto write = [&](std::string_view text, std::uint32_t mode) {
      return write_file_atomically_steps(
                 file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                 mode, StagingName::after_target, flush)
          .has_value();
    };
    {
      UmaskScope mask(077);  // must not narrow the asked mode
      ASSERT_TRUE(write("first", 0644));
    }
    EXPECT_EQ(read_file(file), "first");
    EXPECT_EQ(mode_of(file), 0644u);

    const std::string second(100000, 'x');
    ASSERT_TRUE(write(second, 0600));
    EXPECT_EQ(read_file(file), second);
    EXPECT_EQ(mode_of(file), 0600u);

    ASSERT_TRUE(write("", 0600));
    EXPECT_EQ(read_file(file), "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(AtomicFileTest, LinkTargetFollowsTheChainToItsEnd) {
  testing::TempDir dir;
  fs::create_directories(dir / "dotfiles");
  fs::create_directories(dir / "home");
  fs::create_symlink("../dotfiles/real.json", dir / "home/relative");
  fs::create_symlink(dir / "home/relative", dir / "home/absolute");
  EXPECT_EQ(*link_target(dir / "home/absolute"), dir / "home/../dotfiles/real.json");
  EXPECT_EQ(*link_target(dir / "home/plain.json"), dir / "home/plain.json");  // not there yet
  EXPECT_EQ(*link_target(dir / "home/plain.json/below"), dir / "home/plain.json/below");
  fs::create_symlink("self", dir / "home/self");
  EXPECT_EQ(link_target(dir / "home/self").error(), std::errc::too_many_symbolic_link_levels);
}

TEST(AtomicFileTest, FailureLeavesTargetAndFolderUntouched) {
  testing::TempDir dir;
  // Missing folder.
  auto missing = write_file_atomically(dir / "absent" / "f", std::string_view("x"), 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // The rename fails when a directory holds the name; the temporary file is
  // removed and the directory stays.
  fs::create_directory(dir / "taken");
  auto taken = write_file_atomically(dir / "taken", std::string_view("x"), 0600);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

// The sweep takes what stopped writes left (a staging file, a staging
// folder with its file) and nothing else: not a write's locked staging
// file, other names, a link, a folder holding more.
TEST(AtomicFileTest, RemovesOnlyStrayTemporariesOfThatFile) {
  testing::TempDir dir;
  const std::string hex = "0123456789abcdef";
  for (const std::string& name : std::vector<std::string>{
           "master.key", "master.key.tmp." + hex, "master.key.tmp.fedcba9876543210",
           "master.key.tmp.0123abcd", "master.key.tmp.", "master.key.tmp.0123456789ABCDEF",
           "master.keytmp.1", "master.key.tmpx", "other.tmp." + hex}) {
    std::ofstream(dir / name) << "junk";
  }
  fs::create_directory(dir / "master.key.tmp.dir");
  fs::create_directory(dir / "master.key.tmp.00000000000000aa");
  std::ofstream(dir / "master.key.tmp.00000000000000aa" / "master.key") << "staged";
  fs::create_directory(dir / "master.key.tmp.00000000000000bb");
  std::ofstream(dir / "master.key.tmp.00000000000000bb" / "notes") << "not ours";
  fs::create_directory(dir / "master.key.tmp.00000000000000cc");
  fs::create_symlink("master.key", dir / "master.key.tmp.00000000000000dd");
  const int in_use = ::open((dir / "master.key.tmp.fedcba9876543210").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(in_use, LOCK_EX), 0);
  EXPECT_EQ(remove_stale_temporaries(dir / "master.key"), 3u);
  ::close(in_use);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{
                "master.key", "master.key.tmp.", "master.key.tmp.00000000000000bb",
                "master.key.tmp.00000000000000dd", "master.key.tmp.0123456789ABCDEF",
                "master.key.tmp.0123abcd", "master.key.tmp.dir", "master.key.tmp.fedcba9876543210",
                "master.key.tmpx", "master.keytmp.1", "other.tmp." + hex}));
  EXPECT_EQ(remove_stale_temporaries(dir / "absent" / "x"), 0u);
}

// A batch puts nothing in place before its commit, removes what it staged
// when dropped uncommitted, and gives each file exactly its mode.
TEST(AtomicWriteBatchTest, PutsNothingInPlaceBeforeItsCommit) {
  tarsk::testing::TempDir dir;
  tarsk::testing::write_file(dir / "kept", "old");
  {
    AtomicWriteBatch batch;
    ASSERT_TRUE(batch.stage(dir / "kept", "new", 0600));
    ASSERT_TRUE(batch.stage(dir / "added", "new", 0600));
    EXPECT_EQ(read_file(dir / "kept"), "old");
    EXPECT_FALSE(fs::exists(dir / "added"));
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept"});

  AtomicWriteBatch batch;
  EXPECT_FALSE(batch.stage(dir / "absent" / "file", "x", 0600)) << "no folder";
  ASSERT_TRUE(batch.stage(dir / "kept", "new", 0640));
  ASSERT_TRUE(batch.stage(dir / "added", "more", 0600));
  ASSERT_TRUE(batch.commit());
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(read_file(dir / "kept"), "new");
  EXPECT_EQ(read_file(dir / "added"), "more");
  EXPECT_EQ(fs::status(dir / "kept").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"added", "kept"}));
}

}  // namespace
}  // namespace tarsk::base
