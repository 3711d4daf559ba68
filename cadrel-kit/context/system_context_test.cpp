/*
 * Checks the text blocks built for the system prompt, and the git section among them, against real
 * repositories created in temporary folders. The helpers at the top build a repository through the
 * shell, fix the date and unwrap the git section, so a test can compare whole strings. Timeouts,
 * cancellation and failing exits are provoked with small shell scripts passed as the git program.
 * A program path that does not exist serves as a probe: starting it would give an error, so a
 * result without that error shows that no process was started.
 */
#include "cadrel-kit/context/system_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <thread>

#include "base/process/child_process.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace cadrel {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::run_command;
using tarsk::testing::shell_quote;
using tarsk::testing::TempDir;

// Creates missing parent folders first, so nested paths such as `.agent/AGENT.md` need no setup.
// The temporary stream closes at the end of its statement, so a script written here is complete
// before it is run.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Standard error is merged into the output so that a failed command shows git's own message. A
// failed ASSERT returns from this helper only; the calling test carries on.
void git(const fs::path& dir, const std::string& args) {
  // The initial branch name is set on the command line, so the machine's own git settings cannot
  // choose it. It is neither "main" nor "master", the two names the main-branch tests look for.
  const auto result = run_command("cd " + shell_quote(dir.string()) +
                                  " && git -c init.defaultBranch=trunk " + args + " 2>&1");
  ASSERT_EQ(result.exit_code, 0) << args << ": " << result.output;
}

// A repository with one commit on `branch`, user "Ada".
void make_repo(const fs::path& dir, const std::string& branch) {
  fs::create_directories(dir);
  git(dir, "init -q");
  // The identity is stored in the repository, so the commit works on a machine with no global git
  // user, and "Ada" is what the section must report.
  git(dir, "config user.name Ada");
  git(dir, "config user.email ada@example.invalid");
  // Leaving the initial branch before the first commit means it never gets a ref; `branch` is then
  // the only branch in the repository.
  git(dir, "checkout -q -b " + branch);
  write_file(dir / "a.txt", "a\n");
  git(dir, "add a.txt");
  git(dir, "commit -q -m 'First commit'");
}

// The fixed clock makes the dated block the same on each run. The appendix and tail are left as
// they are by default, so a test sets them only where it needs them.
SystemContextInput context_in(const fs::path& cwd) {
  SystemContextInput input;
  input.cwd = cwd.string();
  input.today = [] { return std::string("2026-01-02"); };
  return input;
}

// Flattens the two layers of the result: an error is passed on, while "no work tree" is recorded
// as a test failure and becomes an empty string, so callers need to check for errors only.
std::expected<std::string, GitContextError> section(const fs::path& cwd,
                                                    GitContextSettings settings = {},
                                                    std::stop_token abort = {}) {
  auto text = collect_git_status(cwd.string(), settings, abort);
  if (!text) return std::unexpected(text.error());
  EXPECT_TRUE(text->has_value()) << cwd << " lies in no work tree";
  return text->value_or("");
}

TEST(GitSection, ReportsBranchMainUserStatusAndLog) {
  TempDir tmp;
  make_repo(tmp.path(), "master");
  // Moving to a second branch makes the current and main branch differ; with one branch, a mix-up
  // of the two lines would go unnoticed.
  git(tmp.path(), "checkout -q -b feature");
  write_file(tmp.path() / "new.txt", "n\n");
  auto text = section(tmp.path());
  ASSERT_TRUE(text) << text.error().display();
  // The text is compared from both ends because the abbreviated commit hash between "Recent
  // commits:" and the subject differs from run to run.
  EXPECT_TRUE(
      text->starts_with("Current branch: feature\n\nMain branch: master\n\nGit user: Ada\n"
                        "\nStatus:\n?? new.txt\n\nRecent commits:\n"))
      << *text;
  EXPECT_TRUE(text->ends_with(" First commit\n")) << *text;
}

TEST(GitSection, MainBranchAndCleanStatus) {
  static const struct {
    const char* branch;
    const char* main_line;
  } cases[] = {{"main", "\nMain branch: main\n"},
               {"master", "\nMain branch: master\n"},
               {"develop", "\nMain branch: main\n"}};  // neither: "main"
  // Each name gets a new folder, so a branch from an earlier case cannot influence which main
  // branch is found.
  for (const auto& c : cases) {
    TempDir tmp;
    make_repo(tmp.path(), c.branch);
    auto text = section(tmp.path());
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_NE(text->find(c.main_line), std::string::npos) << *text;
    EXPECT_NE(text->find("\nStatus:\n(clean)\n"), std::string::npos) << *text;
  }
}

TEST(SystemBlocks, GitBlockFromASubFolderAndFromALinkedWorkTree) {
  TempDir tmp;
  make_repo(tmp.path() / "repo", "main");
  fs::create_directories(tmp.path() / "repo" / "src" / "deep");
  git(tmp.path() / "repo", "worktree add -q ../linked -b linked");
  // In a linked work tree `.git` is a file, not a folder. This guards the setup, so that the loop
  // below really covers that form.
  ASSERT_TRUE(fs::is_regular_file(tmp.path() / "linked" / ".git"));

  for (const fs::path& cwd : {tmp.path() / "repo" / "src" / "deep", tmp.path() / "linked"}) {
    ASSERT_TRUE(inside_git_work_tree(cwd.string()));
    auto blocks = build_system_blocks(context_in(cwd), {});
    ASSERT_TRUE(blocks) << blocks.error().display();
    // The prompt and the dated context surround the git block, which gives three; without a
    // repository there would be two.
    ASSERT_EQ(blocks->size(), 3u) << cwd;
    EXPECT_TRUE((*blocks)[1].text.starts_with("gitStatus: Current branch: ")) << (*blocks)[1].text;
    // The git block carries no cache mark, unlike the prompt and context blocks checked in the
    // next test.
    EXPECT_FALSE((*blocks)[1].cache_control);
  }
  // The folder holds repositories below it but lies in none itself, so the search must not look
  // downwards.
  EXPECT_FALSE(inside_git_work_tree(tmp.path().string()));
  EXPECT_FALSE(inside_git_work_tree(""));
}

TEST(SystemBlocks, OrderTextsAndCacheMarks) {
  TempDir tmp;  // not a repository
  write_file(tmp.path() / "AGENT.md", "agent rules");
  write_file(tmp.path() / "CLAUDE.md", "claude rules");
  write_file(tmp.path() / ".agent" / "AGENT.md", "nested rules");
  SystemContextInput input = context_in(tmp.path());
  input.prompt_appendix = "appendix";
  input.prompt_tail = "tail";
  auto blocks = build_system_blocks(input, {});
  ASSERT_TRUE(blocks);
  const CacheControl ephemeral{"ephemeral"};
  // No git block appears, since the folder is no repository. The context files come in a fixed
  // order, and the tail is the one block without a cache mark.
  const std::vector<SystemBlock> expected = {
      {"text", std::string(kDefaultSystemPrompt), ephemeral},
      {"text",
       "Current date: 2026-01-02\n\n# Project context from AGENT.md\nagent rules\n"
       "\n# Project context from CLAUDE.md\nclaude rules\n"
       "\n# Project context from .agent/AGENT.md\nnested rules\n",
       ephemeral},
      {"text", "appendix", ephemeral},
      {"text", "tail", std::nullopt},
  };
  EXPECT_EQ(*blocks, expected);
  // Pins the length of the built-in prompt; any edit that changes its length has to update this
  // number too.
  EXPECT_EQ(kDefaultSystemPrompt.size(), 189u);

  // An empty prompt stays empty, an empty appendix adds nothing, an empty
  // tail adds an empty block; unreadable files are skipped.
  fs::remove(tmp.path() / "AGENT.md");
  // A folder with the file's name exists but cannot be read as text, which tests more than a
  // missing file would.
  fs::create_directories(tmp.path() / "AGENT.md");
  // The byte 0xff occurs in no valid UTF-8 text, so the whole file is left out and not just the
  // bad byte.
  write_file(tmp.path() / "CLAUDE.md", "bad \xff utf-8");
  input.system_prompt = "";
  input.prompt_appendix = "";
  input.prompt_tail = "";
  blocks = build_system_blocks(input, {});
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 3u);
  EXPECT_EQ((*blocks)[0].text, "");
  EXPECT_EQ((*blocks)[1].text,
            "Current date: 2026-01-02\n\n# Project context from .agent/AGENT.md\nnested rules\n");
  EXPECT_EQ((*blocks)[2], (SystemBlock{"text", "", std::nullopt}));
}

// A stand-in for git that never answers; it records its process id so the
// test can see that it was ended.
fs::path slow_git(const fs::path& dir) {
  const fs::path script = dir / "slow-git";
  // `$$` is the shell's own process id, and `>>` keeps the ids of several runs. The background
  // sleep puts a second process in the group, so ending the shell alone would leave one behind.
  write_file(script, "#!/bin/sh\necho $$ >> " + shell_quote((dir / "pids").string()) +
                         "\nsleep 30 &\nwait\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Signal 0 delivers nothing and only asks whether the process exists. The `pid > 0` check matters
// because `kill(0, 0)` addresses the caller's own group and would succeed; a missing file thus
// gives false. Only the first id in the file is read.
bool process_alive(const fs::path& pid_file) {
  std::ifstream in(pid_file);
  int pid = 0;
  in >> pid;
  return pid > 0 && ::kill(pid, 0) == 0;
}

TEST(SystemBlocks, GitTimeOutAndCancellationFailAndEndTheProcessGroup) {
  TempDir tmp;
  make_repo(tmp.path() / "repo", "main");
  const fs::path fake = slow_git(tmp.path());

  SystemContextInput input = context_in(tmp.path() / "repo");
  input.git = {.timeout = std::chrono::milliseconds(300), .program = fake.string()};
  auto timed_out = build_system_blocks(input, {});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "git context timed out after 5s");
  EXPECT_FALSE(process_alive(tmp.path() / "pids"));
  // Covers what the process id check cannot see: further runs and the children of the script.
  EXPECT_TRUE(tarsk::base::process::live_child_groups().empty());

  std::stop_source abort;
  // Declared after `abort`, so it is destroyed, and thereby joined, first; its lambda uses `abort`
  // by reference.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    abort.request_stop();
  });
  // Cancellation comes after about 200 ms while the budget is 30 seconds, so the deadline cannot
  // be what ends this call.
  auto cancelled =
      section(tmp.path() / "repo", {.timeout = std::chrono::seconds(30), .program = fake.string()},
              abort.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "git context cancelled");

  std::stop_source already;
  already.request_stop();
  // Uses the default git program: a stop requested beforehand must win even where git itself would
  // succeed.
  EXPECT_EQ(section(tmp.path() / "repo", {}, already.get_token()).error().display(),
            "git context cancelled");

  auto missing = section(tmp.path() / "repo", {.program = (tmp.path() / "no-git").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "failed to run git: No such file or directory");
}

TEST(RunGit, StandardErrorDecidesBetweenFailureAndAnUnsuccessfulExit) {
  TempDir tmp;
  // Each stand-in floods one pipe before it writes the other, so a reader
  // that left either pipe alone would stall it until the deadline.
  const std::string flood = "head -c 300000 /dev/zero | tr '\\0' x";
  // The rows with "Permission Denied" and "not a git repository" on standard error become errors.
  // The last row also exits non-zero, yet yields its output with `success` false. The first row
  // shows that surrounding blanks are trimmed: "  out  " gives "out".
  const struct {
    std::string body;
    const char* failure;  // the error's text, or null for an output
    const char* text;
    bool success;
  } cases[] = {
      {flood + " >&2; echo '  out  '; exit 0", nullptr, "out", true},
      {flood + "; echo 'fatal: Permission Denied (publickey)' >&2; exit 128",
       "failed to run git: fatal: Permission Denied (publickey)", "", false},
      {flood + "; echo 'fatal: not a git repository: /x' >&2; exit 128",
       "failed to run git: fatal: not a git repository: /x", "", false},
      {flood + " >&2; echo partial; echo 'fatal: bad revision' >&2; exit 1", nullptr, "partial",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own script file, so none is rewritten after it has been run.
    const fs::path script = tmp.path() / ("git-" + std::to_string(n++));
    write_file(script, "#!/bin/sh\n" + c.body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    auto result = run_git({.cwd = tmp.path().string(),
                           .args = {"status"},
                           .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30),
                           .program = script.string()},
                          {});
    if (c.failure) {
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error().display(), c.failure);
    } else {
      ASSERT_TRUE(result) << c.body << ": " << result.error().display();
      EXPECT_EQ(result->stdout_text, c.text) << c.body;
      EXPECT_EQ(result->success, c.success) << c.body;
    }
  }
}

TEST(GitSection, NoWorkTreeStartsNothingAndABrokenOneFailsWithGitsText) {
  TempDir tmp;
  const std::string missing = (tmp.path() / "no-git").string();
  // Were the program started, the result would be an error about the missing file; an empty
  // optional without error shows the folder was judged first.
  auto none = collect_git_status(tmp.path().string(), {.program = missing}, {});
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(collect_git_status("", {.program = missing}, {})->has_value());

  // A ".git" file pointing nowhere: git itself refuses the folder.
  write_file(tmp.path() / "broken" / ".git", "gitdir: /nonexistent/place\n");
  auto broken = collect_git_status((tmp.path() / "broken").string(), {}, {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(),
            "failed to run git: fatal: not a git repository: "
            "/nonexistent/place");

  // A budget already spent starts nothing (a missing program would say so).
  make_repo(tmp.path() / "repo", "main");
  auto spent =
      collect_git_status((tmp.path() / "repo").string(),
                         {.timeout = std::chrono::milliseconds(0), .program = missing}, {});
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().display(), "git context timed out after 5s");
}

TEST(ToolDefinitions, OnePerToolInNameOrder) {
  // A tool with nothing of its own but its name. It owns the string, so the view returned by
  // `name()` stays valid as long as the tool lives.
  class Named final : public Tool {
   public:
    explicit Named(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    std::string_view description() const override { return "d"; }
    Json input_schema_value() const override { return empty_object_schema_json(); }
    ToolOutcome call(const Json&, const ToolContext&) const override {
      return ToolResult::text("");
    }

   private:
    std::string name_;
  };
  ToolMap tools;
  // Registered out of order on purpose: the expected order Bash, Read, Write cannot come from
  // insertion order.
  for (const char* name : {"Write", "Bash", "Read"})
    register_tool(tools, std::make_shared<Named>(name));
  const auto definitions = build_tool_definitions(tools);
  ASSERT_EQ(definitions.size(), 3u);
  EXPECT_EQ(definitions[0].name, "Bash");
  EXPECT_EQ(definitions[2].name, "Write");
  EXPECT_EQ(*definitions[1].input_schema, empty_object_schema_json());
}

}  // namespace
}  // namespace cadrel
