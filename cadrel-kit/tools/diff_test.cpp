/*
 * Checks the diff on three levels: the hunk headers for small edits, complete output texts, and
 * whether GNU patch can turn the old file into the new one with it. Two helpers build numbered
 * texts and pull out the header lines.
 */
#include "cadrel-kit/tools/diff.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace cadrel {
namespace {

using tarsk::testing::TempDir;

// "1\n2\n…\n{n}\n" with the given lines replaced.
std::string numbered(int n, std::initializer_list<std::pair<int, const char*>> changes = {}) {
  std::string text;
  for (int i = 1; i <= n; ++i) {
    std::string line = std::to_string(i);
    for (const auto& [at, replacement] : changes)
      if (at == i) line = replacement;
    // A replacement may itself contain a line feed, as "4\n4b" does, and then adds a line.
    text += line + "\n";
  }
  return text;
}

// The hunk header lines of a diff, in order.
std::vector<std::string> hunks(const std::string& diff) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = diff.find("@@ -", at)) != std::string::npos) {
    out.push_back(diff.substr(at, diff.find('\n', at) - at));
    // Steps past the marker just found; otherwise the search would return the same header forever.
    at += 4;
  }
  return out;
}

TEST(UnifiedDiff, HunkLayout) {
  const struct {
    std::string old_text;
    std::string new_text;
    std::vector<std::string> hunks;
  } cases[] = {
      {"a\nb\n", "a\nb\n", {}},
      {"", "x\ny\n", {"@@ -1,0 +1,2 @@"}},
      {"x\ny\n", "", {"@@ -1,2 +1,0 @@"}},
      {numbered(20), numbered(20, {{10, "ten"}}), {"@@ -7,7 +7,7 @@"}},
      {numbered(20), numbered(20, {{5, "five"}, {12, "twelve"}}), {"@@ -2,14 +2,14 @@"}},
      {numbered(20),
       numbered(20, {{5, "five"}, {13, "thirteen"}}),
       {"@@ -2,7 +2,7 @@", "@@ -10,7 +10,7 @@"}},
      {numbered(20), numbered(20, {{1, "one"}}), {"@@ -1,4 +1,4 @@"}},
      {"a\r\nb\r\n", "a\nb", {}},
      {"one\n", "one\ntwo", {"@@ -1,1 +1,2 @@"}},
  };
  for (const auto& c : cases) {
    const std::string diff = unified_diff(c.old_text, c.new_text, "f.txt");
    EXPECT_TRUE(diff.starts_with("--- a/f.txt\n+++ b/f.txt\n"));
    EXPECT_EQ(hunks(diff), c.hunks) << diff;
  }
}

TEST(UnifiedDiff, ExactTexts) {
  EXPECT_EQ(unified_diff("a\nb\n", "b\na\n", "/abs/p"),
            "--- a//abs/p\n+++ b//abs/p\n@@ -1,2 +1,2 @@\n-a\n b\n+a\n");
  EXPECT_EQ(unified_diff("k\nold\nk2\n", "k\nnew1\nnew2\nk2\n", "p"),
            "--- a/p\n+++ b/p\n@@ -1,3 +1,4 @@\n k\n-old\n+new1\n+new2\n k2\n");
  // Past the table bound the lines between the common ends are replaced
  // as one block.
  std::string big_old = "head\n", big_new = "head\n";
  // The texts end up with 5003 and 5002 lines, so a table would need 5004 x 5003 = 25,035,012
  // cells, above the bound of 16,777,216.
  for (int i = 0; i < 5000; ++i) {
    big_old += "o" + std::to_string(i) + "\n";
    big_new += "n" + std::to_string(i) + "\n";
  }
  big_old += "shared\ntail\n";
  big_new += "tail\n";
  const std::string diff = unified_diff(big_old, big_new, "big");
  EXPECT_EQ(hunks(diff), (std::vector<std::string>{"@@ -1,5003 +1,5002 @@"}));
  // All deletions precede the insertions in the block, so its last old line stands directly before
  // its first new one.
  EXPECT_NE(diff.find("-shared\n+n0\n"), std::string::npos);
}

// Every diff of texts ending in a line feed applies with GNU patch.
TEST(UnifiedDiff, AppliesWithPatch) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {numbered(20), numbered(20, {{5, "five"}, {13, "thirteen"}})},
      {numbered(30), numbered(30, {{1, "first"}, {2, "second"}, {29, "x"}, {30, "y"}})},
      {"", "new\nfile\n"},
      {"a\nb\nc\n", ""},
      {"a\nb\na\nb\n", "b\na\nb\na\nc\n"},
      {numbered(12) + numbered(12), numbered(12, {{4, "4\n4b"}}) + numbered(3)},
  };
  int n = 0;
  for (const auto& [old_text, new_text] : cases) {
    // Each case patches a file of its own, while change.diff is overwritten every time.
    const auto file = dir / ("f" + std::to_string(n++) + ".txt");
    tarsk::testing::write_file(file, old_text);
    tarsk::testing::write_file(dir / "change.diff",
                               unified_diff(old_text, new_text, file.filename().string()));
    // The -p1 option strips the a/ and b/ that the diff puts before the file name. With --posix,
    // patch keeps a file that becomes empty, which the case with an empty new text needs for the
    // read below.
    const std::string command =
        "cd '" + dir.path().string() + "' && patch -s -p1 --posix < change.diff > patch.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << tarsk::testing::read_file(dir / "patch.log");
    EXPECT_EQ(tarsk::testing::read_file(file), new_text);
  }
}

}  // namespace
}  // namespace cadrel
