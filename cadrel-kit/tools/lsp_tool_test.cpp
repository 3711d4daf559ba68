/*
 * Runs the lookup tool against a small folder tree made afresh for each test, with the usual rg
 * and grep or with program names that do not exist. The fixture writes the files and builds a
 * bench whose working folder is that tree; the tests pass JSON input and check the answer text,
 * apart from one that calls symbol_at_position directly. A missing name for rg leads to the grep
 * path, and missing names for both lead to the combined error. The expected positions and counts
 * depend on the exact bytes SetUp writes.
 */
#include "cadrel-kit/tools/lsp_tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cadrel-kit/testing/tool_bench.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace cadrel {
namespace {

namespace fs = std::filesystem;

using tarsk::testing::write_file;

// rg searches files in parallel, so their order in the output can change between runs; sorting
// makes the comparison stable. Text ending in a line feed yields one empty last piece, which sorts
// to the front.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = text.find('\n');; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class LspTool : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root() / "src/lib.rs", "pub fn parse_args(x: u32) {}\nfn idle() { valid(id) }\n");
    // Reached by rg and not by grep, whose include list has no .tsx.
    write_file(root() / "web/app.tsx", "const parse_args = 2;\n");
    // The .txt ending keeps this file out of both folder searches, but documentSymbol can still
    // name it.
    write_file(root() / "notes.txt", "no declarations here\n");
    // The byte 0xFF never occurs in UTF-8, so reading this file as text fails.
    write_file(root() / "bad.rs", "fn ok\xFF() {}\n");
    std::string many;
    // More lines than the limit of 50, so the cut can be seen.
    for (int i = 0; i < 120; ++i) many += "let many = " + std::to_string(i) + ";\n";
    write_file(root() / "big/many.rs", many);
  }
  fs::path root() const { return tmp_.path(); }
  std::string dir() const { return root().string(); }
  testing::ToolBench bench(LspPrograms programs = {}) const {
    testing::ToolBench b({make_lsp_tool(std::move(programs))});
    b.context.cwd = dir();
    return b;
  }
  tarsk::testing::TempDir tmp_;
};

TEST_F(LspTool, SymbolAtBytePositions) {
  static const struct {
    const char* file;
    std::uint64_t line;
    std::uint64_t column;
    std::optional<std::string> symbol;
  } cases[] = {
      {"src/lib.rs", 0, 7, "parse_args"},  {"src/lib.rs", 0, 16, "parse_args"},
      {"src/lib.rs", 0, 17, "parse_args"},  // on the "(" right after it
      {"src/lib.rs", 0, 3, "pub"},          // a blank after a word
      {"src/lib.rs", 1, 9, std::nullopt},   // a blank after ")"
      {"src/lib.rs", 1, 18, "id"},         {"src/lib.rs", 0, 28, std::nullopt},
      {"src/lib.rs", 0, 99, std::nullopt}, {"src/lib.rs", 2, 0, std::nullopt},
      {"src/lib.rs", 9, 0, std::nullopt},  {"bad.rs", 0, 1, std::nullopt},
      {"missing.rs", 0, 0, std::nullopt},  {"src", 0, 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(symbol_at_position(dir(), c.file, c.line, c.column), c.symbol)
        << c.file << ":" << c.line << ":" << c.column;
  // An absolute path is used as it is, so a working folder elsewhere makes no difference.
  EXPECT_EQ(symbol_at_position("/elsewhere", (root() / "src/lib.rs").string(), 0, 7), "parse_args");
}

TEST_F(LspTool, DefinitionsAndReferencesWithRgThenGrep) {
  const std::string lib = dir() + "/src/lib.rs";
  const std::string def =
      R"({"operation":"goToDefinition","file_path":"src/lib.rs","line":0,"character":7})";
  // rg also searches .tsx files.
  EXPECT_EQ(sorted_lines(bench().answer("LSP", def)),
            (std::vector<std::string>{"", lib + ":1:pub fn parse_args(x: u32) {}",
                                      dir() + "/web/app.tsx:1:const parse_args = 2;"}));
  // Without rg, grep searches .rs, .ts, .py, .go and .java files only.
  const auto grep_only = bench({.rg = "no-such-rg", .grep = "grep"});
  EXPECT_EQ(
      grep_only.answer(
          "LSP",
          R"({"operation":"findReferences","file_path":"src/lib.rs","line":0,"character":7})"),
      lib + ":1:pub fn parse_args(x: u32) {}\n");

  const std::string refs =
      R"({"operation":"findReferences","file_path":"src/lib.rs","line":1,"character":18})";
  // The letters id also occur inside idle and valid on this line, yet the line appears once: both
  // programs print matching lines, not single matches.
  EXPECT_EQ(bench().answer("LSP", refs), lib + ":2:fn idle() { valid(id) }\n");
  EXPECT_EQ(grep_only.answer("LSP", refs), lib + ":2:fn idle() { valid(id) }\n");

  // 120 matching lines: the first 50, without a final line feed.
  const std::string many = bench().answer(
      "LSP", R"({"operation":"findReferences","file_path":"big/many.rs","line":5,"character":5})");
  // Fifty lines need 49 separators, and the copy stops before a fiftieth line feed.
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 49);
  EXPECT_FALSE(many.ends_with("\n"));

  // valid stands here only as a call, with no keyword before it, so the definition pattern finds
  // nothing.
  EXPECT_EQ(
      bench().answer(
          "LSP",
          R"({"operation":"goToDefinition","file_path":"src/lib.rs","line":1,"character":14})"),
      "No definition found for \"valid\"");
  // The symbol is read from the .txt file, but the search leaves that ending out, so even this
  // occurrence is not reported.
  EXPECT_EQ(bench().answer(
                "LSP",
                R"({"operation":"findReferences","file_path":"notes.txt","line":0,"character":0})"),
            "No references found for \"no\"");
}

TEST_F(LspTool, InputErrorsAndFixedAnswers) {
  // Operation names are compared with case, so "Hover" gets the general answer. 3.0 and -1 are not
  // accepted as line numbers and count as missing. documentSymbol does not look at line, so "x"
  // there changes nothing.
  static const struct {
    const char* input;
    const char* answer;
  } cases[] = {
      {R"({"operation":"hover"})",
       "Hover information requires a running language server. Use FileRead tool to examine the "
       "file content."},
      {R"({"operation":"Hover"})", "LSP operation \"Hover\" requires a running language server."},
      {R"({"operation":"workspaceSymbol","query":"x"})",
       "LSP operation \"workspaceSymbol\" requires a running language server."},
      {R"({})", "Invalid input: Missing 'operation'"},
      {R"({"operation":"goToDefinition","line":0})", "Invalid input: file_path required"},
      {R"({"operation":"goToDefinition","file_path":"src/lib.rs","line":3.0})",
       "Invalid input: line required"},
      {R"({"operation":"findReferences","file_path":"src/lib.rs","line":-1})",
       "Invalid input: line required"},
      {R"({"operation":"goToDefinition","file_path":"src/lib.rs","line":7})",
       "Could not identify symbol at position"},
      {R"({"operation":"documentSymbol"})", "Invalid input: file_path required"},
      {R"({"operation":"documentSymbol","file_path":"notes.txt"})", "No symbols found"},
      {R"({"operation":"documentSymbol","file_path":"src/lib.rs","line":"x"})",
       "1:pub fn parse_args(x: u32) {}\n2:fn idle() { valid(id) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(bench().answer("LSP", c.input), c.answer) << c.input;
}

TEST_F(LspTool, BothProgramsFailing) {
  // A program that cannot be started counts as an error and not as "no match", so grep is tried
  // and the answer names both, rg first.
  EXPECT_EQ(bench({.rg = "no-rg", .grep = "no-grep"})
                .answer("LSP", R"({"operation":"documentSymbol","file_path":"src/lib.rs"})"),
            "Tool execution failed: rg: Failed to spawn no-rg: No such file or directory; grep: "
            "Failed to spawn no-grep: No such file or directory");
  // rg exits 2 on a missing file and grep after it; both texts are kept.
  const std::string missing =
      bench().answer("LSP", R"({"operation":"documentSymbol","file_path":"gone.rs"})");
  EXPECT_TRUE(missing.starts_with("Tool execution failed: rg: ")) << missing;
  // The first "grep: " is the tool's label and the second is how grep begins its own message.
  EXPECT_NE(missing.find("; grep: grep: "), std::string::npos) << missing;
}

}  // namespace
}  // namespace cadrel
