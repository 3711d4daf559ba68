/*
 * Checks the Glob tool end to end over real files in a temporary folder, and `GlobPattern`
 * directly on plain strings. The fixture tests set modification times by hand, because results
 * come newest first and the expected texts compare whole lists in order. `run` turns an outcome
 * into one string, so that tool errors and listings can be compared alike. The bounds are passed
 * in through `GlobBounds`, where a test needs one to be met at a known point.
 */
#include "cadrel-kit/tools/glob_tool.hpp"
#include "base/json/value.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <nlohmann/json.hpp>

#include "cadrel-kit/tools/file_io.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace cadrel {
namespace {

using tarsk::testing::TempDir;

// Writes the file with the given modification time (seconds since 1970),
// links not followed.
void make(const std::filesystem::path& file, long seconds) {
  tarsk::testing::write_file(file, "x");
  // `lutimes` takes the access time first and the modification time second; both get the same
  // value here.
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  // A fatal assertion in a helper returns from the helper, not from the test that called it, so
  // the test would run on after a failure here.
  ASSERT_EQ(::lutimes(file.c_str(), times), 0);
}

class Glob : public ::testing::Test {
 protected:
  // An outcome without a result becomes text starting with "ToolError: ". A result flagged as an
  // error fails the test instead, since these tests expect Glob to report failures as a
  // `ToolError`.
  std::string run(const Json& input, const GlobTool& tool = GlobTool()) {
    const auto outcome = tool.call(input, context_);
    if (!outcome) return "ToolError: " + outcome.error().display();
    EXPECT_FALSE(outcome->is_error);
    return std::get<ToolResultText>(outcome->content.at(0)).text;
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  // Must stay declared before `context_`, whose initializer reads the path of this folder.
  TempDir dir_;
  ToolContext context_{.cwd = dir_.path().string(), .shell = {}, .tool_text = "", .abort = {}};
};

TEST_F(Glob, PatternsOverATree) {
  make(dir_ / "a.rs", 100);
  make(dir_ / "b.rs", 300);
  make(dir_ / "notes.txt", 200);
  make(dir_ / "src/x/y/deep.ts", 400);
  make(dir_ / "src/top.ts", 50);
  make(dir_ / "src/lib.rs", 500);
  make(dir_ / "lib/build/gen.rs", 600);
  make(dir_ / "lib/target/gen.rs", 600);
  make(dir_ / ".hidden/h.rs", 700);
  make(dir_ / "real/r.rs", 800);
  // A walk that entered this link would list r.rs a second time, as linked-dir/r.rs.
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "linked-dir");
  std::filesystem::create_symlink(dir_ / "a.rs", dir_ / "file-link.rs");
  // Its own time is left at the moment of creation, so if it were listed it would come ahead of
  // the files dated near 1970.
  std::filesystem::create_symlink(dir_ / "gone", dir_ / "dangling.rs");
  // The link's own time counts, not its target's.
  const struct timeval link_time[2] = {{350, 0}, {350, 0}};
  // With 350 the link sorts above b.rs (300); with the time of a.rs (100) it would come after it.
  ASSERT_EQ(::lutimes((dir_ / "file-link.rs").c_str(), link_time), 0);

  const struct {
    Json input;
    std::string text;
  } cases[] = {
      {{{"pattern", "*.rs"}}, at("file-link.rs") + "\n" + at("b.rs") + "\n" + at("a.rs")},
      {{{"pattern", " . "}},
       at("file-link.rs") + "\n" + at("b.rs") + "\n" + at("notes.txt") + "\n" + at("a.rs")},
      {{{"pattern", "src/**/*.ts"}}, at("src/x/y/deep.ts") + "\n" + at("src/top.ts")},
      {{{"pattern", "**/*.rs"}},
       at("real/r.rs") + "\n" + at(".hidden/h.rs") + "\n" + at("src/lib.rs") + "\n" +
           at("file-link.rs") + "\n" + at("b.rs") + "\n" + at("a.rs")},
      {{{"pattern", "src/lib.rs"}}, at("src/lib.rs")},
      {{{"pattern", "*.ts"}, {"path", "src"}}, at("src/top.ts")},
      {{{"pattern", at("src") + "/*.rs"}}, at("src/lib.rs")},
      {{{"pattern", "./src/*.ts"}}, "No files found matching pattern: ./src/*.ts"},
      {{{"pattern", "*.{rs,ts}"}}, "No files found matching pattern: *.{rs,ts}"},
      {{{"pattern", "[ab].r?"}}, at("b.rs") + "\n" + at("a.rs")},
      {{{"pattern", "[!a]*.rs"}}, at("file-link.rs") + "\n" + at("b.rs")},
      {{{"pattern", "  nothing*  "}}, "No files found matching pattern: nothing*"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.input), c.text) << tarsk::base::json::compact(c.input);
}

// A name holding a line feed stays one entry, and a name that is not UTF-8
// is found (matched with U+FFFD) and shown so that it can be told apart.
TEST_F(Glob, NamesThatNeedQuoting) {
  // The descending times fix the order of the four lines expected below.
  make(dir_ / "a\nb.txt", 300);
  make(dir_ / "c\xff.txt", 200);
  make(dir_ / "\"q.txt", 100);
  make(dir_ / "plain.txt", 50);
  const std::string folder = dir_.path().string();
  // The name holding a quote mark stays bare here, because the shown path begins with the folder
  // and not with the quote.
  EXPECT_EQ(run({{"pattern", "*.txt"}}), "\"" + folder + "/a\\nb.txt\"\n\"" + folder +
                                             "/c\\xFF.txt\"\n" + folder + "/\"q.txt\n" + folder +
                                             "/plain.txt");
  // The lone byte 0xFF counts as one character, so a single "?" covers it.
  EXPECT_EQ(run({{"pattern", "c?.txt"}}), "\"" + folder + "/c\\xFF.txt\"");
  // Without a folder in front the text starts with a quote mark, and is then quoted itself so that
  // it can't be taken for a quoted name.
  EXPECT_EQ(shown_file_name("\"q.txt"), "\"\\\"q.txt\"");
  // Valid UTF-8 letters pass through unchanged; the tab and the control byte are what bring on the
  // quoting.
  EXPECT_EQ(shown_file_name("d\xc3\xa9j\xc3\xa0/\t\x01"), "\"d\xc3\xa9j\xc3\xa0/\\t\\x01\"");
}

TEST_F(Glob, Errors) {
  const struct {
    Json input;
    std::string text;
  } cases[] = {
      {{{"pattern", "src/**.rs"}},
       "ToolError: Tool execution failed: Invalid glob pattern: Pattern syntax error near "
       "position 6: recursive wildcards must form a single path component"},
      {{{"pattern", "a**/b"}},
       "ToolError: Tool execution failed: Invalid glob pattern: Pattern syntax error near "
       "position 0: recursive wildcards must form a single path component"},
      {{{"pattern", "***"}},
       "ToolError: Tool execution failed: Invalid glob pattern: Pattern syntax error near "
       "position 2: wildcards are either regular `*` or recursive `**`"},
      {{{"pattern", "x[ab"}},
       "ToolError: Tool execution failed: Invalid glob pattern: Pattern syntax error near "
       "position 1: invalid range pattern"},
      {{{"pattern", "  "}}, "ToolError: Invalid input: Empty glob pattern"},
      {{{"pattern", 3}}, "ToolError: Invalid input: Missing 'pattern' field"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.input), c.text) << tarsk::base::json::compact(c.input);
}

TEST(GlobPattern, RecursivePieceMatchesWholeFoldersOnly) {
  // The last case pins two things: "?" takes a whole code point, here two bytes long, and "*" runs
  // across "/".
  const struct {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},  // "**" stands for folders, not part of a name
      {"a/**/b", "a/x/yb", false},
      {"**/b.rs", "b.rs", true},
      {"**/b.rs", "src/b.rs", true},
      {"**/b.rs", "srcb.rs", false},
      {"src/**/*.ts", "src/top.ts", true},
      {"src/**/*.ts", "src/x/y/deep.ts", true},
      {"**/x/**/*", "x/a", true},
      {"**/x/**/*", "ax/a", false},
      {"a/**", "a/x/y", true},
      {"**", "a/b", true},
      {"*a*b*c*", "xaybzc", true},
      {"*a*b*c*", "xaybz", false},
      {"?/*", "é/x/y", true},
  };
  for (const auto& c : cases) {
    auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.path), c.matches) << c.pattern << " " << c.path;
  }
}

TEST_F(Glob, Bounds) {
  // Times rise with the index, and 150 files exceed the default bound of 100 matches.
  for (int i = 0; i < 150; ++i) make(dir_ / ("m" + std::to_string(i) + ".txt"), 1000 + i);
  const std::string all = run({{"pattern", "*.txt"}});
  EXPECT_TRUE(all.ends_with("\n\n(showing first 100 matches; search was bounded)"));
  // 99 line feeds separate the 100 paths, and the notice brings two more.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 101);

  // A bound met before the first folder is read: the no-match text alone.
  const GlobTool tight(
      GlobBounds{.entries = 20000, .time = std::chrono::milliseconds(-1), .matches = 100});
  EXPECT_EQ(run({{"pattern", "*.txt"}}, tight), "No files found matching pattern: *.txt");
  // The entry bound is checked between folders: the first folder is read
  // whole, the next is not.
  make(dir_ / "sub/late.txt", 5000);
  // The match bound is raised to 1000 so that the entry bound is the one that is met. All 150
  // files of the first folder are still listed, though the bound is 10.
  const GlobTool few(GlobBounds{.entries = 10, .time = std::chrono::seconds(3), .matches = 1000});
  const std::string some = run({{"pattern", "**/*.txt"}}, few);
  // With time 5000 late.txt would head the list if its folder had been read.
  EXPECT_EQ(some.find("late.txt"), std::string::npos);
  EXPECT_TRUE(some.ends_with("\n\n(showing first 150 matches; search was bounded)"));

  // The stop is requested before the call, so the walk ends without a match and the plain no-match
  // text comes back, not an error.
  std::stop_source abort;
  abort.request_stop();
  context_.abort = abort.get_token();
  EXPECT_EQ(run({{"pattern", "*.txt"}}), "No files found matching pattern: *.txt");
}

}  // namespace
}  // namespace cadrel
