/*
 * Pins the permission decisions as the command callback sees them: mode parsing, tool risk, glob
 * bases and, above all, the exact refusal texts of the scope check. The pure string functions are
 * tested with literals, while the scope check runs against a real directory tree with links that
 * the fixture builds for the test. Table rows carry placeholders that a local lambda swaps for the
 * temporary paths before input and expectation are compared. One test walks the engine's own tool
 * schemas instead of a table, so it reacts when a tool gains a path key.
 */
#include "agent/permission.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/json/parse.hpp"
#include "cadrel-kit/agent/agent_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::agent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Matching is case-sensitive and untrimmed: "FULL_ACCESS" and " full_access" both fall back to
// Default, so a garbled stored value grants no wider mode.
TEST(PermissionMode, OnlyTheExactStoredTexts) {
  EXPECT_EQ(parse_permission_mode("accept_edits"), PermissionMode::AcceptEdits);
  EXPECT_EQ(parse_permission_mode("full_access"), PermissionMode::FullAccess);
  for (const char* text : {"default", "", "Full_Access", "FULL_ACCESS", " full_access"}) {
    EXPECT_EQ(parse_permission_mode(text), PermissionMode::Default) << text;
  }
}

// The rows guard the order of the rules as well as the lists. "mcp__fs__write_file" contains
// "write" but the prefix is tested first, and "mcp_tool" with one underscore misses that prefix.
// "runner_status" is Execute through the substring "run". "EnterWorktree" contains none of the
// Write substrings, so it depends on its exact-name entry.
TEST(ToolRisk, ClassesByLowerCasedName) {
  static const struct {
    const char* name;
    ToolRiskClass risk;
  } cases[] = {
      {"mcp__fs__write_file", ToolRiskClass::Mcp},
      {"MCP__x", ToolRiskClass::Mcp},
      {"mcp_tool", ToolRiskClass::ReadOnly},
      {"mcp__", ToolRiskClass::Mcp},
      {"Bash", ToolRiskClass::Execute},
      {"SHELL", ToolRiskClass::Execute},
      {"Run_Command", ToolRiskClass::Execute},
      {"runner_status", ToolRiskClass::Execute},
      {"execute_sql", ToolRiskClass::Execute},
      {"grep", ToolRiskClass::ReadOnly},
      {"Read", ToolRiskClass::ReadOnly},
      {"create_task", ToolRiskClass::Write},
      {"Edit", ToolRiskClass::Write},
      {"NotebookEdit", ToolRiskClass::Write},
      {"move", ToolRiskClass::Write},
      {"mkdir", ToolRiskClass::Write},
      {"EnterWorktree", ToolRiskClass::Write},
      {"ExitWorktree", ToolRiskClass::Write},
      {"WRİTE", ToolRiskClass::ReadOnly},  // the dotted capital I lower-cases to "i̇"
      {"ΣWRITE", ToolRiskClass::Write},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_tool_risk(c.name), c.risk) << c.name;
  // The accented first letter stays distinct after lower-casing, so neither the exact name
  // "edit_file" nor the substring "edit" matches. Folding accents away would turn this into Write.
  EXPECT_EQ(classify_tool_risk("ÉDIT_FILE"), ToolRiskClass::ReadOnly);  // "édit_file"
  EXPECT_EQ(risk_label(ToolRiskClass::ReadOnly), "read_only");
  EXPECT_EQ(risk_label(ToolRiskClass::Write), "write");
  // Mcp and Execute share one label, so the label cannot be mapped back to a risk class.
  EXPECT_EQ(risk_label(ToolRiskClass::Mcp), "execute");
  EXPECT_EQ(risk_label(ToolRiskClass::Execute), "execute");
}

// Every input of the engine's tools that names a file or a folder is one the
// scope check reads: a new path-taking tool (or a new path key) must be
// added to the check before it can pass unchecked.
TEST(ToolScope, EveryPathInputOfTheEngineToolsIsChecked) {
  // Deliberately broad: a substring is enough, so even a key such as "profile" would count because
  // it contains "file". Such a key fails the test until the scope check reads it or it is listed
  // in not_paths.
  const auto looks_like_path = [](std::string_view key) {
    for (std::string_view part : {"path", "file", "dir", "folder", "cwd"})
      if (key.find(part) != std::string_view::npos) return true;
    return key == "pattern" || key == "glob";
  };
  // Keys that look like paths but are not: Grep's pattern is a regular
  // expression, its glob a file-name filter applied below its path.
  const std::vector<std::pair<std::string_view, std::string_view>> not_paths = {{"Grep", "pattern"},
                                                                                {"Grep", "glob"}};
  // Counts the keys actually put to the scope check, after the exclusions. With an empty tool list
  // or no path-like keys the loop would make no expectation and pass silently.
  int checked = 0;
  for (const auto& tool : cadrel::builtin_tools()) {
    for (const auto& [key, value] : tool->input_schema().properties) {
      if (!looks_like_path(key)) continue;
      // The exemption is compared by exact spelling of tool name and key, so it covers Grep alone;
      // a glob tool's "pattern" still has to be checked.
      const std::pair<std::string_view, std::string_view> entry{tool->name(), key};
      if (std::find(not_paths.begin(), not_paths.end(), entry) != not_paths.end()) continue;
      EXPECT_TRUE(scope_checks_key(tool->name(), key)) << tool->name() << "." << key;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);  // the walk saw the tools
}

// The base ends before the first path component holding a wildcard, and "{" and "?" count as
// wildcards like "*". In "a/{x,y}/z" the literal "z" after the braces is dropped too. A pattern
// without wildcards comes back whole, file name included, and an absolute one keeps its leading
// slash.
TEST(GlobBase, LiteralLeadingFolders) {
  EXPECT_EQ(glob_literal_base("src/**/*.rs"), "src");
  EXPECT_EQ(glob_literal_base("**/*.md"), "");
  EXPECT_EQ(glob_literal_base("a/b/c.txt"), "a/b/c.txt");
  EXPECT_EQ(glob_literal_base("a/{x,y}/z"), "a");
  EXPECT_EQ(glob_literal_base("/abs/dir/?.md"), "/abs/dir");
}

// A working directory with a file, a folder, a link out of it, and a
// neighbour folder beside it; a skill runtime for session "s1" mapping the
// skill "docs" to a source folder outside.
class ScopeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical from the start, because refusal messages quote resolved paths. If the temporary
    // folder were itself reached through a link, the expected texts built from root_ would not
    // match.
    root_ = fs::canonical(tmp_.path());
    work_ = root_ / "work";
    fs::create_directories(work_ / "src");
    std::ofstream(work_ / "src" / "main.rs") << "fn main() {}";
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "secret.txt") << "s";
    fs::create_directory_symlink(root_ / "outside", work_ / "escape");
    // Links that lead nowhere yet: creating through them creates outside.
    fs::create_symlink(root_ / "outside" / "target", work_ / "dang.txt");
    // A relative link target is resolved from the folder holding the link, so this is two hops:
    // chain.txt to dang.txt to outside/target. Following one link and stopping would still look
    // inside.
    fs::create_symlink("dang.txt", work_ / "chain.txt");
    fs::create_symlink(root_ / "outside" / "newdir", work_ / "dangdir");
    fs::create_symlink("src/main.rs", work_ / "inside_link");
    // The counterpart to the dangling links above: its target is missing too but lies in work_, so
    // a refusal has to depend on where the link leads, not on its being broken.
    fs::create_symlink("src/new.rs", work_ / "dang_inside");

    source_ = root_ / "skills" / "docs";
    fs::create_directories(source_ / "refs");
    std::ofstream(source_ / "SKILL.md") << "---\nname: docs\n---\n";
    // A way out from within the skill source, used to show that a mapped skill does not open
    // whatever its own links reach.
    fs::create_directory_symlink(root_ / "outside", source_ / "refs" / "out");
    const fs::path session = work_ / ".tarsk-skills-runtime" / "s1";
    fs::create_directories(session);
    fs::create_directory_symlink(source_, session / "docs");
    // These values must agree with the link just made: the check compares where the session's
    // "docs" link points with the source recorded here.
    runtime_ = cadrel::SessionSkillRuntime{
        .session_id = "s1", .base_dir = work_, .skills = {{"docs", session / "docs", source_}}};
  }

  // Flattens the result to one string, "ok" or the refusal, so a table row can state either. No
  // held confinement is passed, so paths are judged against work_ as it stands at the call.
  std::string check(std::string_view tool, const Json& input, bool with_runtime, bool confine) {
    auto result = check_tool_permission_scope(tool, input, work_.string(),
                                              with_runtime ? &runtime_ : nullptr, confine);
    return result ? "ok" : result.error();
  }

  tarsk::testing::TempDir tmp_;
  fs::path root_, work_, source_;
  cadrel::SessionSkillRuntime runtime_;
};

// The wording of a refusal depends on how the path was resolved. An existing target, or one
// reached through a dangling link, "resolves to" a place. A missing file in an existing folder is
// refused by its parent. With the parent missing as well, as in "{r}/elsewhere/a/b.txt", the path
// simply "is outside". In "gone/../../outside/x.txt" the first ".." cancels the missing folder and
// the second leaves work_, giving {r}/outside/x.txt.
TEST_F(ScopeTree, WorkspaceConfinement) {
  const std::string w = work_.string();
  static const struct {
    const char* tool;
    const char* input;
    const char* expected;  // "{w}" and "{r}" stand for the working and root folders
  } cases[] = {
      {"Read", R"({"file_path":"src/main.rs"})", "ok"},
      {"Read", R"({"path":"."})", "ok"},
      {"write_file", R"({"path":"notes/deep/new.txt"})", "ok"},  // nearest ancestor: the work dir
      {"Write", R"({"file_path":"new.txt"})", "ok"},
      {"Read", R"({"file_path":"escape/secret.txt"})",
       "Path 'escape/secret.txt' resolves to '{r}/outside/secret.txt' which is outside working "
       "directory '{w}'"},
      {"Read", R"({"file_path":"../outside/secret.txt"})",
       "Path '../outside/secret.txt' resolves to '{r}/outside/secret.txt' which is outside "
       "working directory '{w}'"},
      {"Write", R"({"file_path":"escape/new.txt"})",
       "Parent of 'escape/new.txt' resolves outside working directory '{w}'"},
      {"Write", R"({"file_path":"{r}/elsewhere/a/b.txt"})",
       "Path '{r}/elsewhere/a/b.txt' is outside working directory '{w}'"},
      {"rename", R"({"path":"src/main.rs","new_path":"../moved.rs"})",
       "Parent of '../moved.rs' resolves outside working directory '{w}'"},
      {"grep", R"({"path":"/"})",
       "Path '/' resolves to '/' which is outside working directory '{w}'"},
      {"Glob", R"({"pattern":"escape/**/*.txt"})",
       "Path 'escape' resolves to '{r}/outside' which is outside working directory '{w}'"},
      {"glob", R"({"pattern":"**/*.md"})", "ok"},
      {"glob", R"({"glob":"../*"})",
       "Path '..' resolves to '{r}' which is outside working directory '{w}'"},
      // Every path-bearing key is checked, not only the first present.
      {"glob", R"({"pattern":"*.md","glob":"../*"})",
       "Path '..' resolves to '{r}' which is outside working directory '{w}'"},
      {"Read", R"({"path":"src/main.rs","file_path":"{r}/outside/secret.txt"})",
       "Path '{r}/outside/secret.txt' resolves to '{r}/outside/secret.txt' which is outside "
       "working directory '{w}'"},
      {"Write", R"({"file":"new.txt","file_path":"escape/new.txt"})",
       "Parent of 'escape/new.txt' resolves outside working directory '{w}'"},
      {"NotebookEdit", R"({"file_path":"{r}/outside/n.ipynb","command":"add"})",
       "Parent of '{r}/outside/n.ipynb' resolves outside working directory '{w}'"},
      {"NotebookEdit", R"({"notebook_path":"escape/n.ipynb"})",
       "Parent of 'escape/n.ipynb' resolves outside working directory '{w}'"},
      {"LSP", R"({"operation":"documentSymbol","file_path":"escape/secret.txt"})",
       "Path 'escape/secret.txt' resolves to '{r}/outside/secret.txt' which is outside working "
       "directory '{w}'"},
      {"EnterWorktree", R"({"path":"{r}/outside/wt"})",
       "Parent of '{r}/outside/wt' resolves outside working directory '{w}'"},
      {"EnterWorktree", R"({"branch":"b"})", "ok"},
      // Dangling links, at the end or on the way, lead where creating goes.
      {"Write", R"({"file_path":"dang.txt"})",
       "Path 'dang.txt' resolves to '{r}/outside/target' which is outside working directory "
       "'{w}'"},
      {"Write", R"({"file_path":"chain.txt"})",
       "Path 'chain.txt' resolves to '{r}/outside/target' which is outside working directory "
       "'{w}'"},
      {"Write", R"({"file_path":"dangdir/a/b.txt"})",
       "Path 'dangdir/a/b.txt' resolves to '{r}/outside/newdir/a/b.txt' which is outside "
       "working directory '{w}'"},
      {"Write", R"({"file_path":"gone/../../outside/x.txt"})",
       "Path 'gone/../../outside/x.txt' resolves to '{r}/outside/x.txt' which is outside "
       "working directory '{w}'"},
      {"Read", R"({"file_path":"inside_link"})", "ok"},
      {"Write", R"({"file_path":"dang_inside"})", "ok"},
      {"move", R"({"path":"/etc/passwd"})", "ok"},  // no paths for move
      {"mcp__fs__read", R"({"path":"/etc/passwd"})", "ok"},
      {"Bash", R"({"path":"/etc/passwd"})", "ok"},
      {"Read", R"("not an object")", "ok"},
  };
  auto fill = [&](std::string text) {
    for (auto [key, value] : {std::pair{"{w}", w}, std::pair{"{r}", root_.string()}}) {
      // The literal 3 is the length of both placeholders; a longer one would need its own size
      // here. The search restarts at the front after each replacement, so a value must not contain
      // its own placeholder.
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, 3, value);
    }
    return text;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.tool, tarsk::base::json::parse(fill(c.input)).value(), false, true),
              fill(c.expected))
        << c.tool << " " << c.input;
    // Without confinement nothing is refused.
    EXPECT_EQ(check(c.tool, tarsk::base::json::parse(fill(c.input)).value(), false, false), "ok")
        << c.tool;
  }

  // A path-bearing key that is not text is refused, confined or not.
  for (bool confine : {true, false}) {
    // The usable "file_path" does not excuse the number in "path", and this refusal does not
    // depend on confinement.
    EXPECT_EQ(check("read_file", tarsk::base::json::parse(R"({"path":5,"file_path":"a"})").value(),
                    false, confine),
              "Path argument 'path' must be text");
  }

  // Confinement needs a real working directory to compare with, so a missing one is refused even
  // for a harmless relative path. The end of the message is the system's own error text.
  auto missing_cwd =
      check_tool_permission_scope("Read", tarsk::base::json::parse(R"({"path":"a"})").value(),
                                  (root_ / "gone").string(), nullptr, true);
  EXPECT_EQ(missing_cwd.error(), "Cannot resolve working directory '" + (root_ / "gone").string() +
                                     "': No such file or directory");
}

// Confinement is off for the table, so each refusal comes from the skill rules alone. Session s2
// has no folder on disk, so its refusal rests on the path's session part. Writes are refused both
// through the runtime link and directly in the source, even for "new/file.md", which does not
// exist yet.
TEST_F(ScopeTree, SkillRuntimeIsReadOnlyAndPerSession) {
  const std::string rt = (work_ / ".tarsk-skills-runtime").string();
  static const struct {
    const char* tool;
    const char* path;
    const char* expected;  // "{rt}" the runtime root, "{s}" the skill source, "{r}" the root
  } cases[] = {
      {"Read", "{rt}/s1/docs/SKILL.md", "ok"},
      {"Read", ".tarsk-skills-runtime/s1/docs/missing.md", "ok"},
      {"Read", "{rt}/s1", "ok"},
      {"Read", "{rt}", "Skill runtime root '{rt}' is not readable"},
      {"Read", "{rt}/s2/docs/SKILL.md",
       "Skill runtime path '{rt}/s2/docs/SKILL.md' belongs to another session"},
      {"Read", "{rt}/s1/other/x",
       "Skill runtime path '{rt}/s1/other/x' is not mapped for this session"},
      {"Read", "{rt}/s1/docs/refs/out/secret.txt",
       "Path '{rt}/s1/docs/refs/out/secret.txt' escapes skill directory '{s}'"},
      {"write_file", "{rt}/s1/docs/x", "Skill runtime directory is read-only: {rt}/s1/docs/x"},
      {"Edit", "{s}/SKILL.md", "Mapped skill files are read-only: {s}/SKILL.md"},
      {"Edit", "{s}/new/file.md", "Mapped skill files are read-only: {s}/new/file.md"},
      {"Read", "{s}/SKILL.md", "ok"},
      {"Read", "{r}/elsewhere/.tarsk-skills-runtime/s2/x", "ok"},  // not under base or cwd
  };
  auto fill = [&](std::string text) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{rt}", rt},
                              {"{s}", source_.string()},
                              {"{r}", root_.string()}}) {
      // Uses the key's own length because "{rt}" is longer than the others. "{r}" cannot match
      // inside "{rt}", since its closing brace must follow the r directly.
      for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    }
    return text;
  };
  for (const auto& c : cases) {
    // The double braces make an object with one key: nlohmann reads a list of pairs that start
    // with a string as an object.
    Json input = {{"file_path", fill(c.path)}};
    EXPECT_EQ(check(c.tool, input, true, false), fill(c.expected)) << c.tool << " " << c.path;
  }
  // A runtime path that passes is not held against the working directory;
  // the skill's own files outside it are.
  EXPECT_EQ(check("Read", {{"file_path", fill("{rt}/s1/docs/SKILL.md")}}, true, true), "ok");

  // A broken mapping.
  fs::remove(work_ / ".tarsk-skills-runtime" / "s1" / "docs");
  // The link still exists and leads to a folder, just not the recorded one. runtime_ is unchanged,
  // so the check has to read the link on disk at each call. GoogleTest builds a fresh fixture per
  // test, so this damage stays here.
  fs::create_directory_symlink(root_ / "outside", work_ / ".tarsk-skills-runtime" / "s1" / "docs");
  const std::string link = (work_ / ".tarsk-skills-runtime" / "s1" / "docs").string();
  EXPECT_EQ(check("Read", {{"file_path", fill("{rt}/s1/docs/SKILL.md")}}, true, false),
            "Skill mapping '" + link + "' no longer points to '" + source_.string() + "'");
  // Removes the link itself and leaves its target alone, freeing the name for the plain folder
  // made next.
  fs::remove(link);
  // A real folder has no link target to compare, so it gets the other message, shared with a
  // missing mapping.
  fs::create_directory(link);
  EXPECT_EQ(check("Read", {{"file_path", fill("{rt}/s1/docs/SKILL.md")}}, true, false),
            "Skill mapping '" + link + "' is missing or is not a directory link");
}

}  // namespace
}  // namespace tarsk::agent
