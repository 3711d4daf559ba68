#include "base/rename_no_replace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace tarsk::base {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path) << bytes; }

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// With the flag and where the file system refuses it (the rename then
// looks first): a name in place is never replaced, whether a file, a
// folder (empty, which a plain rename would replace) or a link to nothing.
TEST(RenameNoReplaceTest, NeverReplacesWithTheFlagOrWithout) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "flag refused" : "flag");
    tarsk::testing::TempDir dir;
    refuse_rename_no_replace_for_testing(refused);
    write(dir / "a", "a");
    write(dir / "b", "b");
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "full");
    write(dir / "full/x", "x");
    fs::create_symlink("nowhere", dir / "dangling");
    EXPECT_EQ(rename_no_replace(dir / "a", dir / "b"), EEXIST);
    EXPECT_EQ(rename_no_replace(dir / "a", dir / "dangling"), EEXIST);
    EXPECT_EQ(rename_no_replace(dir / "full", dir / "empty"), EEXIST);
    EXPECT_EQ(read(dir / "a"), "a");
    EXPECT_EQ(read(dir / "b"), "b");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "dangling")));
    EXPECT_EQ(read(dir / "full/x"), "x");
    EXPECT_EQ(rename_no_replace(dir / "a", dir / "c"), 0);
    EXPECT_EQ(read(dir / "c"), "a");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(rename_no_replace(dir / "full", dir / "moved"), 0);
    EXPECT_EQ(read(dir / "moved/x"), "x");
    // A folder into itself is refused as a plain rename refuses it.
    EXPECT_EQ(rename_no_replace(dir / "moved", dir / "moved/inner"), EINVAL);
    EXPECT_EQ(rename_no_replace(dir / "gone", dir / "d"), ENOENT);
    refuse_rename_no_replace_for_testing(false);
  }
}

}  // namespace
}  // namespace tarsk::base
