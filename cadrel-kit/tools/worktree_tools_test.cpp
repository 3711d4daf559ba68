/*
 * Runs both tools against real git in a temporary repository, then checks the answer text as well
 * as the folders and branches left on disk. Most cases enter a worktree, pick the id and path out
 * of the answer with a small parser, and pass that id to the exit tool.
 */
#include "cadrel-kit/tools/worktree_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "cadrel-kit/testing/tool_bench.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace cadrel {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::shell_quote;

using testing::shell_in;

// Git prints nothing and still succeeds when no branch matches, so the output is tested rather
// than the exit code.
bool has_branch(const fs::path& repo, const std::string& branch) {
  return !shell_in(repo, "git branch --list -- " + shell_quote(branch)).empty();
}

// The value of "  {label}: " in an EnterWorktree answer.
std::string field(const std::string& answer, const std::string& label) {
  const auto start = answer.find("  " + label + ": ");
  if (start == std::string::npos) return {};
  // The 4 counts the two leading spaces, the colon and the space after it: for "ID" the value
  // starts 6 characters past the match.
  const auto from = start + label.size() + 4;
  // With no newline after the value, the length becomes huge and substr stops at the end of the
  // string.
  return answer.substr(from, answer.find('\n', from) - from);
}

class WorktreeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo_);
    // The empty commit gives new branches something to point at; git cannot branch from a
    // repository without commits. The local name and email let it commit without a global
    // configuration.
    shell_in(repo_,
             "git -c init.defaultBranch=trunk init -q && git config user.name T && "
             "git config user.email t@example.invalid && git commit -q --allow-empty -m one");
    bench_.context.cwd = repo_.string();
  }
  tarsk::testing::TempDir tmp_;
  // Initialized from tmp_, so it must stay declared after it.
  fs::path repo_ = tmp_.path() / "app";
  testing::ToolBench bench_{make_worktree_tools()};
};

TEST_F(WorktreeTools, DefaultBranchAndPathThenRemoval) {
  const std::string answer = bench_.answer("EnterWorktree", "{}");
  const std::string branch = field(answer, "Branch");
  const std::string id = field(answer, "ID");
  ASSERT_TRUE(branch.starts_with("worktree-")) << answer;
  // Skips the 9 characters of "worktree-". The bound tells milliseconds from seconds, which would
  // have only ten digits.
  EXPECT_GT(std::stoll(branch.substr(9)), 1'700'000'000'000LL);
  const std::string path = (tmp_.path() / (".worktree-" + branch)).string();
  EXPECT_EQ(answer, "Worktree created:\n  ID: " + id + "\n  Path: " + path + "\n  Branch: " +
                        branch + "\n\nYou are now working in the isolated worktree.");
  EXPECT_EQ(id.size(), 36u);
  // A linked worktree has a .git file pointing at the main repository, where an ordinary clone has
  // a folder.
  EXPECT_TRUE(fs::is_regular_file(fs::path(path) / ".git"));

  // The number 5 is not a string, so the action falls back to remove.
  EXPECT_EQ(bench_.answer("ExitWorktree", R"({"id":")" + id + R"(","action":5})"),
            "Worktree removed: " + path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(has_branch(repo_, branch));
  // The first exit erased the record, so the same id is now unknown.
  EXPECT_EQ(bench_.answer("ExitWorktree", R"({"id":")" + id + "\"}"),
            "[error] Worktree not found: " + id);
  EXPECT_EQ(bench_.answer("ExitWorktree", R"({"id":1})"), "Invalid input: Missing 'id'");
}

TEST_F(WorktreeTools, NamesBeginningWithADashAreNeverOptions) {
  // A path beginning with "-" is a folder, not an option.
  const std::string answer = bench_.answer("EnterWorktree", R"({"branch":"b1","path":"-wt"})");
  ASSERT_EQ(field(answer, "Path"), "-wt") << answer;
  // The relative path is resolved against the repository, the folder git runs in.
  EXPECT_TRUE(fs::is_directory(repo_ / "-wt"));
  EXPECT_EQ(bench_.answer("ExitWorktree", R"({"id":")" + field(answer, "ID") + "\"}"),
            "Worktree removed: -wt");
  EXPECT_FALSE(fs::exists(repo_ / "-wt"));

  // A branch beginning with "-" is refused by git as a name.
  const std::string refused = bench_.answer("EnterWorktree", R"({"branch":"--orphan","path":"x"})");
  EXPECT_TRUE(refused.starts_with("[error] Error creating worktree: ")) << refused;
  EXPECT_FALSE(fs::exists(repo_ / "x"));
}

TEST_F(WorktreeTools, AnExistingBranchOutlivesTheWorktree) {
  // The extra commit leaves "mine" unmerged, so a forced deletion would lose work. Trunk is
  // checked out again because git will not check out one branch in two worktrees.
  shell_in(repo_,
           "git branch mine && git checkout -q mine && git commit -q --allow-empty -m two && "
           "git checkout -q trunk");
  const std::string answer = bench_.answer("EnterWorktree", R"({"branch":"mine"})");
  const std::string path = field(answer, "Path");
  EXPECT_EQ(path, (tmp_.path() / ".worktree-mine").string()) << answer;
  EXPECT_EQ(bench_.answer("ExitWorktree", R"({"id":")" + field(answer, "ID") + "\"}"),
            "Worktree removed: " + path);
  EXPECT_TRUE(has_branch(repo_, "mine"));
}

TEST_F(WorktreeTools, KeepingRunsNoGitAndOnlyExactRemoveRemoves) {
  // The first round leaves branch "k" behind, so the second enters with an existing branch.
  for (const char* action : {"keep", "remvoe"}) {
    const std::string answer = bench_.answer("EnterWorktree", R"({"branch":"k"})");
    const std::string path = field(answer, "Path");
    EXPECT_EQ(bench_.answer("ExitWorktree", R"({"id":")" + field(answer, "ID") + R"(","action":")" +
                                                action + "\"}"),
              "Worktree kept: " + path);
    EXPECT_TRUE(fs::exists(path));
    // Frees the default path and the branch for the next round, since keeping left both in use.
    shell_in(repo_, "git worktree remove --force " + shell_quote(path));
  }
}

TEST(WorktreeToolsOutside, NotARepository) {
  tarsk::testing::TempDir tmp;
  testing::ToolBench bench(make_worktree_tools());
  bench.context.cwd = tmp.path().string();
  // Relies on the temporary folder not lying inside some other repository.
  EXPECT_EQ(bench.answer("EnterWorktree", R"({"branch":"b"})"), "[error] Not in a git repository");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace cadrel
