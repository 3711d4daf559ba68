/*
 * Checks the Grep tool at two levels: the argument lists and output conversion as plain functions,
 * and whole calls that start real programs in temporary folders. The fallback is forced by giving
 * the tool a search path whose folder holds a link to grep and no rg. Expected paths are built
 * from the temporary folder, since names come back under the joined search path even when the
 * input was relative.
 */
#include "cadrel-kit/tools/grep.hpp"
#include "base/json/value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cadrel-kit/tools/tool_input.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace cadrel {
namespace {

using tarsk::testing::TempDir;
using tarsk::testing::write_file;
using Args = std::vector<std::string>;

// No confinement is set, so these tests run the programs in `cwd` without a held folder.
ToolContext grep_in(const std::filesystem::path& cwd) {
  return {.cwd = cwd.string(), .shell = std::nullopt, .tool_text = "", .abort = {}};
}

// Results flagged as errors are returned as text like the others, which lets tests compare "Search
// failed" messages directly.
std::string text_of(const ToolOutcome& outcome) {
  if (!outcome) return "ToolError: " + outcome.error().display();
  return std::get<ToolResultText>(outcome->content.at(0)).text;
}

TEST(GrepTool, ArgumentLists) {
  TempDir dir;
  // Made beforehand so that "src" can be resolved to its canonical form, unlike "missing" below.
  std::filesystem::create_directories(dir / "src");
  const std::string cwd = dir.path().string();
  const std::string src = (dir / "src").string();
  const std::string missing = (dir / "missing").string();
  const std::string skip = "!.tarsk-skills-runtime/**";
  // The long case shows how values are filtered: "-i" as 1 is not a boolean and is ignored, -1 and
  // 2.0 are not accepted as counts, and "-A" as 3 becomes "-A3". In the case with "-n" as "no",
  // the value is not false, so numbering stays on. The unlisted mode "everything" falls back to
  // "-l", and its path inside the skill folder removes the exclusion from both lists.
  const struct {
    Json input;
    Args rg;
    Args grep;
  } cases[] = {
      {{{"pattern", "x"}},
       {"--no-heading", "--null", "-l", "--glob", skip, "--", "x", cwd},
       {"-r", "-Z", "-l", "--exclude-dir=.tarsk-skills-runtime", "--", "x", cwd}},
      {{{"pattern", "x"}, {"path", "src"}, {"output_mode", "content"}, {"-n", false}},
       {"--no-heading", "--null", "--glob", skip, "--", "x", src},
       {"-r", "-Z", "-n", "--exclude-dir=.tarsk-skills-runtime", "--", "x", src}},
      {{{"pattern", "x"}, {"output_mode", "content"}, {"-n", "no"}, {"-i", true}},
       {"--no-heading", "--null", "-n", "-i", "--glob", skip, "--", "x", cwd},
       {"-r", "-Z", "-n", "-i", "--exclude-dir=.tarsk-skills-runtime", "--", "x", cwd}},
      {{{"pattern", "-x"},
        {"path", src},
        {"output_mode", "count"},
        {"-i", 1},
        {"-A", 3},
        {"-B", -1},
        {"-C", 2.0},
        {"glob", "*.rs"},
        {"type", "rust"},
        {"multiline", true}},
       {"--no-heading", "--null", "-c", "-A3", "--glob", "*.rs", "--type", "rust", "-U",
        "--multiline-dotall", "--glob", skip, "--", "-x", src},
       {"-r", "-Z", "-c", "--exclude-dir=.tarsk-skills-runtime", "--", "-x", src}},
      {{{"pattern", "x"}, {"output_mode", "everything"}, {"path", ".tarsk-skills-runtime/s"}},
       {"--no-heading", "--null", "-l", "--", "x", (dir / ".tarsk-skills-runtime/s").string()},
       {"-r", "-Z", "-l", "--", "x", (dir / ".tarsk-skills-runtime/s").string()}},
      // Not canonicalisable: still joined to the working folder.
      {{{"pattern", "x"}, {"path", "missing"}},
       {"--no-heading", "--null", "-l", "--glob", skip, "--", "x", missing},
       {"-r", "-Z", "-l", "--exclude-dir=.tarsk-skills-runtime", "--", "x", missing}},
  };
  for (const auto& c : cases) {
    const auto commands = grep_commands(c.input, c.input.at("pattern").get<std::string>(), cwd);
    EXPECT_EQ(commands.rg, c.rg) << tarsk::base::json::compact(c.input);
    EXPECT_EQ(commands.grep, c.grep) << tarsk::base::json::compact(c.input);
    // Holds while the temporary folder's own path contains no link; otherwise the canonical text
    // would differ and a rewrite would be set.
    EXPECT_FALSE(commands.rewrite) << tarsk::base::json::compact(c.input);
  }
}

// Names that hold a line feed or bytes that are not UTF-8 are shown as Glob
// shows them, by rg and by grep alike, in every output mode.
TEST(GrepTool, NamesThatNeedQuoting) {
  TempDir dir;
  write_file(dir / "a\nb.txt", "needle\n");
  // The second line does not match, so the expected count is 1 and not 2.
  write_file(dir / "c\xff.txt", "needle\nx\n");
  std::filesystem::create_directories(dir / "bin");
  // With this folder as the search path rg can't be found, so the second tool in the loop has to
  // use grep. The link itself is not searched, since neither program follows links met during the
  // walk by default.
  std::filesystem::create_symlink("/usr/bin/grep", dir / "bin/grep");
  const ToolContext context = grep_in(dir.path());
  const std::string a = "\"" + (dir / "a\\nb.txt").string() + "\"";
  const std::string c = "\"" + (dir / "c\\xFF.txt").string() + "\"";
  for (const GrepTool& tool : {GrepTool(), GrepTool((dir / "bin").string())}) {
    auto lines_of = [&](const Json& input) {
      const std::string text = text_of(tool.call(input, context));
      std::vector<std::string> lines;
      for (auto line : text_lines(text)) lines.emplace_back(line);
      // Neither program promises an order of files, so both sides are compared sorted.
      std::sort(lines.begin(), lines.end());
      return lines;
    };
    EXPECT_EQ(lines_of({{"pattern", "needle"}}), (std::vector<std::string>{a, c}));
    EXPECT_EQ(lines_of({{"pattern", "needle"}, {"output_mode", "count"}}),
              (std::vector<std::string>{a + ":1", c + ":1"}));
    EXPECT_EQ(lines_of({{"pattern", "needle"}, {"output_mode", "content"}}),
              (std::vector<std::string>{a + ":1:needle", c + ":1:needle"}));
  }
  // An octal escape takes at most three digits, so "\0001" is a NUL followed by the character "1".
  static constexpr char kOutput[] = "/d/x\0001:a\n--\n/d/y\0003-b\n";
  // The length is passed explicitly because the text holds NULs; the subtraction leaves out the
  // terminating one. The first name gets ":" for a match, the second "-" for a context line, and
  // the group separator between them is kept.
  EXPECT_EQ(named_output(std::string_view(kOutput, sizeof kOutput - 1), false,
                         std::pair<std::string, std::string>("/d", "/link")),
            "/link/x:1:a\n--\n/link/y-3-b\n");
}

TEST(GrepTool, SearchesRelativeToTheWorkingFolder) {
  TempDir dir;
  write_file(dir / "src/a.txt", "alpha\nneedle one\n");
  write_file(dir / "src/b.txt", "nothing\n");
  write_file(dir / ".tarsk-skills-runtime/s/c.txt", "needle hidden\n");
  const ToolContext context = grep_in(dir.path());
  GrepTool tool;

  // The answer is absolute although "src" was given, because the path is joined to the working
  // folder before the search.
  EXPECT_EQ(text_of(tool.call({{"pattern", "needle"}, {"path", "src"}}, context)),
            (dir / "src/a.txt").string());
  // The skill links are searched only when asked for.
  EXPECT_EQ(text_of(tool.call({{"pattern", "hidden"}}, context)), "No matches found.");
  // Naming the folder in "path" is what turns the exclusion off.
  EXPECT_EQ(text_of(tool.call({{"pattern", "hidden"}, {"path", ".tarsk-skills-runtime"}}, context)),
            (dir / ".tarsk-skills-runtime/s/c.txt").string());
  // A pattern that looks like an option is searched for.
  write_file(dir / "src/d.txt", "a --verbose flag\n");
  // One file is searched, so no name is printed and the line goes through the branch of
  // `named_output` for output without a NUL.
  EXPECT_EQ(
      text_of(tool.call(
          {{"pattern", "--verbose"}, {"path", "src/d.txt"}, {"output_mode", "content"}}, context)),
      "1:a --verbose flag");

  // The working folder does not exist, so both programs fail and the message has to carry both
  // reasons.
  const auto missing = tool.call({{"pattern", "x"}}, grep_in("/nonexistent-tarsk"));
  EXPECT_TRUE(text_of(missing).starts_with("Search failed: rg: ")) << text_of(missing);
  EXPECT_NE(text_of(missing).find("; grep: "), std::string::npos);

  // The pattern is checked before a program is started.
  EXPECT_EQ(text_of(tool.call({{"path", "src"}}, context)),
            "ToolError: Invalid input: Missing 'pattern' field");
}

TEST(GrepTool, HeadLimit) {
  TempDir dir;
  // Five matching lines put the limits in the cases below, at and far under the total.
  write_file(dir / "f.txt", "m1\nm2\nm3\nm4\nm5\n");
  const ToolContext context = grep_in(dir.path());
  GrepTool tool;
  // At 5 the limit equals the total and no notice appears. At 0 the text is the notice alone, with
  // its leading blank lines. "2" as a string and 2.0 are not accepted as counts, so the default of
  // 250 applies and the five lines are shown whole.
  const struct {
    Json limit;
    std::string text;
  } cases[] = {
      {2, "1:m1\n2:m2\n\n(showing 2 of 5 results)"}, {0, "\n\n(showing 0 of 5 results)"},
      {5, "1:m1\n2:m2\n3:m3\n4:m4\n5:m5"},           {"2", "1:m1\n2:m2\n3:m3\n4:m4\n5:m5"},
      {2.0, "1:m1\n2:m2\n3:m3\n4:m4\n5:m5"},
  };
  for (const auto& c : cases) {
    const Json input = {
        {"pattern", "m"}, {"path", "f.txt"}, {"output_mode", "content"}, {"head_limit", c.limit}};
    EXPECT_EQ(text_of(tool.call(input, context)), c.text) << tarsk::base::json::compact(c.limit);
  }
}

TEST(GrepTool, LinkedPathsAreShownAsGiven) {
  TempDir dir;
  write_file(dir / "real/notes.txt", "needle\n");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const ToolContext context = grep_in(dir.path());
  const auto commands =
      grep_commands({{"pattern", "needle"}, {"path", "link"}}, "needle", dir.path().string());
  // Fatal, because a missing rewrite would mean the link was not resolved and the checks below
  // would have no basis.
  ASSERT_TRUE(commands.rewrite);
  // The search path is the last argument, and here it is the link's target.
  EXPECT_EQ(commands.rg.back(), (dir / "real").string());
  EXPECT_EQ(text_of(GrepTool().call({{"pattern", "needle"}, {"path", "link"}}, context)),
            (dir / "link/notes.txt").string());
}

TEST(GrepTool, FallsBackToGrepWithoutRipgrep) {
  TempDir dir;
  std::string many;
  // 300 lines exceed the default limit of 250, which would show if the limit were applied to
  // grep's output.
  for (int i = 0; i < 300; ++i) many += "hit\n";
  write_file(dir / "data/f.txt", many);
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_symlink("/usr/bin/grep", dir / "bin/grep");
  // Searching inside data keeps the bin folder out of the results.
  const ToolContext context = grep_in(dir / "data");

  // grep's output in full, beyond the 250 lines and without a notice.
  const auto all = text_of(GrepTool((dir / "bin").string())
                               .call({{"pattern", "hit"}, {"output_mode", "content"}}, context));
  // 300 and not 299, since grep's text is returned with its final line feed.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 300);
  EXPECT_TRUE(all.starts_with((dir / "data/f.txt").string() + ":1:hit\n")) << all.substr(0, 80);
  // grep exits with 1 when nothing matches, which counts as a success with empty output.
  EXPECT_EQ(text_of(GrepTool((dir / "bin").string()).call({{"pattern", "miss"}}, context)),
            "No matches found.");

  // Neither program.
  EXPECT_EQ(text_of(GrepTool((dir / "data").string()).call({{"pattern", "hit"}}, context)),
            "Search failed: rg: Failed to spawn rg: No such file or directory; grep: Failed to "
            "spawn grep: No such file or directory");
}

}  // namespace
}  // namespace cadrel
