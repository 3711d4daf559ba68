// The file tools beside a thread that swaps a folder of the working
// directory with a link to a folder outside it, as a build script or an
// approved shell command can: each call is judged by the scope check and run
// with the confinement the permission callback gives it, as in a real run.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "agent/permission.hpp"
#include "cadrel-kit/tools/fileedit.hpp"
#include "cadrel-kit/tools/fileread.hpp"
#include "cadrel-kit/tools/filewrite.hpp"
#include "cadrel-kit/tools/glob_tool.hpp"
#include "cadrel-kit/tools/grep.hpp"
#include "cadrel-kit/tools/lsp_tool.hpp"
#include "cadrel-kit/tools/notebook_edit.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::agent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kNotebook =
    R"({"cells":[{"cell_type":"code","source":["x = 1\n"],"metadata":{},"outputs":[]}],)"
    R"("metadata":{},"nbformat":4,"nbformat_minor":5})";

void put(const fs::path& file, std::string_view text) { std::ofstream(file) << text; }

std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Every file beneath the folder with its content.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    out[fs::relative(entry.path(), folder).string()] =
        entry.is_regular_file() ? slurp(entry.path()) : "<folder>";
  return out;
}

std::string text_of(const cadrel::ToolOutcome& outcome) {
  if (!outcome) return outcome.error().display();
  std::string text;
  for (const auto& block : outcome->content)
    if (const auto* piece = std::get_if<cadrel::ToolResultText>(&block)) text += piece->text;
  return text;
}

TEST(PathSwap, FileToolsNeverReachOutsideWhileAFolderIsSwapped) {
  testing::TempDir root;
  const fs::path base = fs::canonical(root.path());
  const fs::path work = base / "ws";
  const fs::path out = base / "outside";
  fs::create_directories(work / "swap");
  fs::create_directories(out);
  for (const fs::path& folder : {work / "swap", out}) {
    put(folder / "keep.txt", folder == out ? "outside keep\n" : "inside keep\n");
    put(folder / "nb.ipynb", kNotebook);
  }
  put(work / "swap" / "f.txt", "inside\n");
  put(out / "f.txt", "OUTSIDE secret\n");
  put(out / "only-outside.txt", "x");
  fs::create_directory_symlink(out, work / ".alt");
  const auto outside_before = contents(out);

  const auto confinement = workspace_confinement(work.string(), nullptr);
  ASSERT_TRUE(confinement);
  const cadrel::ReadTool read;
  const cadrel::WriteTool write;
  const cadrel::EditTool edit;
  const cadrel::NotebookEditTool notebook;
  const cadrel::GlobTool glob;
  const cadrel::GrepTool grep;
  const auto lsp = cadrel::make_lsp_tool({});
  struct Tally {
    int done = 0;
    int refused_by_check = 0;
    int refused_at_open = 0;
  };
  std::map<std::string, Tally> tally;
  // Runs one call as a confined run does; the answer, or none when the
  // scope check refused it.
  auto call = [&](const cadrel::Tool& tool, std::string_view name,
                  const Json& input) -> std::optional<std::string> {
    Tally& t = tally[std::string(name)];
    ++t.done;
    if (!check_tool_permission_scope(name, input, work.string(), nullptr, true)) {
      ++t.refused_by_check;
      return std::nullopt;
    }
    cadrel::ToolContext context;
    context.cwd = work.string();
    context.confinement = confinement;
    std::string answer = text_of(tool.call(input, context));
    if (answer.find("outside working directory") != std::string::npos) ++t.refused_at_open;
    return answer;
  };

  // The race met on purpose: each call passes the check, then the folder is
  // swapped for the link before the tool opens anything. Every one of them
  // is refused at the open.
  const std::string swap_path = (work / "swap").string();
  const std::string alt_path = (work / ".alt").string();
  auto exchange = [&] {
    ASSERT_EQ(::renameat2(AT_FDCWD, swap_path.c_str(), AT_FDCWD, alt_path.c_str(), RENAME_EXCHANGE),
              0);
  };
  const std::pair<const cadrel::Tool*, std::pair<std::string, Json>> raced[] = {
      {&read, {"Read", {{"file_path", "swap/f.txt"}}}},
      {&edit,
       {"Edit", {{"file_path", "swap/f.txt"}, {"old_string", "e\n"}, {"new_string", "e \n"}}}},
      {&glob, {"Glob", {{"pattern", "swap/*"}}}},
      {&notebook,
       {"NotebookEdit",
        {{"file_path", "swap/nb.ipynb"},
         {"command", "replace"},
         {"cell_number", 0},
         {"source", "y"}}}},
      {&write, {"Write", {{"file_path", "swap/raced.txt"}, {"content", "raced"}}}},
      {&write, {"Write", {{"file_path", "swap/raced/deep/w.txt"}, {"content", "raced"}}}},
      {&write, {"Write", {{"file_path", "swap/keep.txt"}, {"content", "raced"}}}},
  };
  for (const auto& [tool, named] : raced) {
    const auto& [name, input] = named;
    ASSERT_TRUE(check_tool_permission_scope(name, input, work.string(), nullptr, true)) << name;
    exchange();
    cadrel::ToolContext context;
    context.cwd = work.string();
    context.confinement = confinement;
    const std::string answer = text_of(tool->call(input, context));
    exchange();
    EXPECT_NE(answer.find("outside working directory"), std::string::npos)
        << name << ": " << answer;
    EXPECT_EQ(answer.find("OUTSIDE"), std::string::npos) << name << ": " << answer;
  }
  EXPECT_EQ(contents(out), outside_before);

  // Then the same calls beside a thread that swaps as fast as it can.
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string a = (work / "swap").string();
    const std::string b = (work / ".alt").string();
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });

  int refused_at_open = 0;
  for (int i = 0; (i < 80 || refused_at_open < 6) && i < 4000; ++i) {
    const std::string n = std::to_string(i);
    for (const auto& answer :
         {call(read, "Read", {{"file_path", "swap/f.txt"}}),
          call(edit, "Edit",
               {{"file_path", "swap/f.txt"}, {"old_string", "e\n"}, {"new_string", "e \n"}}),
          call(glob, "Glob", {{"pattern", "swap/*"}}),
          call(notebook, "NotebookEdit",
               {{"file_path", "swap/nb.ipynb"},
                {"command", "replace"},
                {"cell_number", 0},
                {"source", "x = " + n}}),
          call(write, "Write", {{"file_path", "swap/w" + n + ".txt"}, {"content", n}}),
          call(write, "Write", {{"file_path", "swap/new" + n + "/deep/w.txt"}, {"content", n}}),
          call(write, "Write", {{"file_path", "swap/keep.txt"}, {"content", n}}),
          call(grep, "Grep", {{"pattern", "secret|inside"}, {"output_mode", "content"}}),
          call(grep, "Grep", {{"pattern", "secret|inside"}, {"path", "swap"}}),
          call(*lsp, "LSP", {{"operation", "documentSymbol"}, {"file_path", "swap/f.txt"}})}) {
      if (!answer) continue;
      EXPECT_EQ(answer->find("OUTSIDE"), std::string::npos) << *answer;
      EXPECT_EQ(answer->find("only-outside"), std::string::npos) << *answer;
      EXPECT_EQ(answer->find(out.string() + "/w"), std::string::npos) << *answer;
    }
    EXPECT_EQ(cadrel::symbol_at_position(work.string(), "swap/f.txt", 0, 0,
                                         cadrel::OpenScope{confinement.get(), {}})
                  .value_or("inside"),
              "inside");
    refused_at_open = 0;
    for (const auto& [name, t] : tally) refused_at_open += t.refused_at_open;
  }
  stop = true;
  swapper.join();

  // Nothing outside was read, created, truncated or changed.
  EXPECT_EQ(contents(out), outside_before);
  EXPECT_GT(swaps.load(), 0);
  for (const auto& [name, t] : tally)
    std::cout << name << ": " << t.done << " calls, " << t.refused_by_check
              << " refused by the check, " << t.refused_at_open << " at the open\n";
}

// A refusal at the open names the path, where it now leads and what was not
// done; a read through a link that stays inside is not refused.
TEST(PathSwap, RefusalTextAndLinksInside) {
  testing::TempDir root;
  const fs::path base = fs::canonical(root.path());
  fs::create_directories(base / "ws" / "real");
  fs::create_directories(base / "outside");
  put(base / "ws" / "real" / "a.txt", "a\n");
  put(base / "outside" / "a.txt", "secret\n");
  fs::create_directory_symlink(base / "ws" / "real", base / "ws" / "inner");
  fs::create_directory_symlink(base / "outside", base / "ws" / "escape");
  const auto confinement = workspace_confinement((base / "ws").string(), nullptr);
  cadrel::ToolContext context;
  context.cwd = (base / "ws").string();
  context.confinement = confinement;

  EXPECT_EQ(text_of(cadrel::ReadTool().call({{"file_path", "inner/a.txt"}}, context)), "1\ta\n");
  // As a link swapped in after the check would be met.
  const std::string ws = (base / "ws").string();
  const std::string outside = (base / "outside").string();
  EXPECT_EQ(text_of(cadrel::ReadTool().call({{"file_path", "escape/a.txt"}}, context)),
            "IO error: Path '" + ws + "/escape/a.txt' now resolves to '" + outside +
                "/a.txt', outside working directory '" + ws +
                "': a folder on its way changed after the permission check, so nothing was read");
  EXPECT_EQ(text_of(cadrel::WriteTool().call({{"file_path", "escape/sub/b.txt"}, {"content", "x"}},
                                             context)),
            "IO error: Path '" + ws + "/escape/sub/b.txt' now resolves to '" + outside +
                "/sub', outside working directory '" + ws +
                "': a folder on its way changed after the permission check, so nothing was "
                "written");
  EXPECT_FALSE(fs::exists(base / "outside" / "sub"));
  // Unconfined (full access), the same path is used.
  context.confinement = nullptr;
  EXPECT_EQ(text_of(cadrel::ReadTool().call({{"file_path", "escape/a.txt"}}, context)),
            "1\tsecret\n");
}

// A file that gained another name (a hard link to it from outside, made
// after the permission check) is neither truncated nor written by a
// confined Write or Edit unless the call was allowed to; with that, it is.
TEST(PathSwap, AFileWithOtherLinksIsLeftWholeUnlessTheCallWasAllowed) {
  testing::TempDir root;
  const fs::path base = fs::canonical(root.path());
  fs::create_directories(base / "ws");
  fs::create_directories(base / "outside");
  put(base / "outside" / "shared.txt", "outside text\n");
  ASSERT_EQ(::link((base / "outside" / "shared.txt").c_str(), (base / "ws" / "f.txt").c_str()), 0);
  const auto held = workspace_confinement((base / "ws").string(), nullptr);
  ASSERT_TRUE(held);
  cadrel::ToolContext context;
  context.cwd = (base / "ws").string();
  context.confinement = held;
  const std::string refusal = "File '" + (base / "ws" / "f.txt").string() +
                              "' has 2 hard links: writing it would change it under its other "
                              "names too, which may lie outside working directory '" +
                              (base / "ws").string() +
                              "', so it is written only when the user allows it";
  EXPECT_EQ(text_of(cadrel::WriteTool().call({{"file_path", "f.txt"}, {"content", "x"}}, context)),
            "IO error: " + refusal);
  EXPECT_EQ(text_of(cadrel::EditTool().call(
                {{"file_path", "f.txt"}, {"old_string", "outside"}, {"new_string", "x"}}, context)),
            "IO error: " + refusal);
  EXPECT_EQ(slurp(base / "outside" / "shared.txt"), "outside text\n");

  auto allowed = std::make_shared<cadrel::PathConfinement>(*held);
  allowed->linked_write_allowed = true;
  context.confinement = allowed;
  EXPECT_EQ(
      text_of(cadrel::EditTool().call(
                  {{"file_path", "f.txt"}, {"old_string", "outside"}, {"new_string", "edited"}},
                  context))
          .rfind("Edited file: ", 0),
      0u);
  EXPECT_EQ(slurp(base / "outside" / "shared.txt"), "edited text\n");
}

}  // namespace
}  // namespace tarsk::agent
