#include "base/path_resolution.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tarsk::base {
namespace {

namespace fs = std::filesystem;

// A working folder `in` beside a folder `out`, with links of every kind.
TEST(FollowPathLinks, ReachesWhereTheSystemWouldOpenOrCreate) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path in = root / "in";
  const fs::path out = root / "out";
  fs::create_directories(in / "sub");
  fs::create_directories(out);
  std::ofstream(in / "file.txt") << "x";
  fs::create_symlink(out / "missing.txt", in / "dangling");          // to a missing file outside
  fs::create_symlink("file.txt", in / "to_inside");                  // relative, inside
  fs::create_symlink("../out", in / "to_out_dir");                   // a folder outside
  fs::create_symlink("dangling", in / "chain");                      // a link to a link
  fs::create_symlink("sub/../../out/new", in / "climbing");          // ".." inside the target
  fs::create_symlink(out / "gone" / "deeper", in / "dangling_dir");  // a missing folder outside
  fs::create_symlink("loop_b", in / "loop_a");
  fs::create_symlink("loop_a", in / "loop_b");

  static const struct {
    const char* path;     // below `in`
    const char* reached;  // below `root`; empty: an error
  } cases[] = {
      {"file.txt", "in/file.txt"},
      {"new.txt", "in/new.txt"},
      {"sub/../new.txt", "in/new.txt"},
      {"missing/../../out/x", "out/x"},  // lexically, past a missing folder
      {"dangling", "out/missing.txt"},
      {"chain", "out/missing.txt"},
      {"to_inside", "in/file.txt"},
      {"to_out_dir/new.txt", "out/new.txt"},
      {"to_out_dir/../in/file.txt", "in/file.txt"},  // ".." leaves the link's target
      {"climbing", "out/new"},
      {"dangling_dir/file", "out/gone/deeper/file"},
      {"file.txt/below", "in/file.txt/below"},
      {"loop_a", ""},
  };
  for (const auto& c : cases) {
    auto reached = follow_path_links(in / c.path);
    if (*c.reached == '\0') {
      ASSERT_FALSE(reached.has_value()) << c.path;
      EXPECT_EQ(reached.error(), std::errc::too_many_symbolic_link_levels) << c.path;
      continue;
    }
    ASSERT_TRUE(reached.has_value()) << c.path << ": " << reached.error().message();
    EXPECT_EQ(*reached, root / c.reached) << c.path;
  }
}

TEST(PathIsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_is_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_is_within("/a/b/c", "/a/b/"));
  EXPECT_FALSE(path_is_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_is_within("/a", "/a/b"));
}

}  // namespace
}  // namespace tarsk::base
