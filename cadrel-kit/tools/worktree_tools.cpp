/*
 * Runs git to create and remove worktrees, with a shared in-memory map linking the two tools:
 * entering stores a record under a fresh id, and leaving looks that id up to learn which path,
 * branch and folder to act on. Git failures while entering store no record, and a failed removal
 * keeps the existing one, so the same id can be used again. Records live only as long as the store
 * that both tools hold.
 */
#include "cadrel-kit/tools/worktree_tools.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/time.hpp"
#include "cadrel-kit/tools/program_run.hpp"
#include "cadrel-kit/tools/tool_support.hpp"
#include "cadrel-kit/utils/utf8_lossy.hpp"
#include "cadrel-kit/utils/uuid.hpp"

namespace cadrel {

namespace {

namespace fs = std::filesystem;

struct WorktreeRecord {
  std::string path;
  std::string branch;
  // Exit runs git from this folder rather than from its own call's cwd, so a relative path means
  // the same place as when the worktree was added.
  std::string origin_dir;
  bool created_branch = false;  // `git branch` made it, so exit may delete it
};

// The mutex guards the map. Both tools take it exclusively, since each of them changes the
// records.
struct WorktreeStore {
  std::shared_mutex mutex;
  std::map<std::string, WorktreeRecord> records;
};

std::expected<ProgramOutput, std::string> git(std::string_view tool, const std::string& cwd,
                                              std::vector<std::string> args,
                                              const ToolContext& context) {
  // The arguments were taken by value, so putting the program name in front changes only this
  // copy.
  args.insert(args.begin(), "git");
  return run_tool_program(tool, std::move(args), cwd, kWorktreeGitTimeout, context.abort);
}

// "{parent of cwd}/.worktree-{branch}"; "/tmp" stands in for a missing parent.
std::string default_path(const std::string& cwd, const std::string& branch) {
  fs::path dir(cwd);
  // A trailing slash leaves an empty last component. Dropping it makes "/w/app/" behave like
  // "/w/app"; without this step the parent would be "/w/app" and the worktree would land inside
  // the project.
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path())
    dir = dir.parent_path();
  // With branch "b", "/w/app" gives "/w/.worktree-b", while "/" or an empty cwd gives
  // "/tmp/.worktree-b".
  fs::path parent = (cwd.empty() || dir == dir.root_path()) ? fs::path("/tmp") : dir.parent_path();
  return utf8_lossy((parent / (".worktree-" + branch)).native());
}

class EnterWorktree final : public FixedTool {
 public:
  explicit EnterWorktree(std::shared_ptr<WorktreeStore> store)
      : FixedTool(
            "EnterWorktree",
            "Create an isolated git worktree for parallel work. The agent will work in the "
            "worktree without affecting the main working tree.",
            false, false,
            object_schema(
                {{"branch", parameter("string",
                                      "Branch name for the worktree (auto-generated if not "
                                      "provided)")},
                 {"path",
                  parameter("string", "Path for the worktree (auto-generated if not provided)")}})),
        store_(std::move(store)) {}

  ToolOutcome call(const Json& input, const ToolContext& context) const override {
    const std::string& cwd = context.cwd;
    // This comes first so that nothing is created outside a repository. A git that could not be
    // run or timed out gives the same answer as a non-zero exit.
    auto probe = git(name(), cwd, {"rev-parse", "--git-dir"}, context);
    if (!probe || probe->exit_code != 0) return ToolResult::error("Not in a git repository");
    const std::string branch =
        string_field(input, "branch")
            .value_or("worktree-" + std::to_string(tarsk::base::time::now_unix_millis()));
    const std::string path = string_field(input, "path").value_or(default_path(cwd, branch));

    // An existing branch is fine; only one made here is deleted on exit.
    auto made = git(name(), cwd, {"branch", "--", branch}, context);
    // A failure here is not reported, because the branch may simply exist already. If the name was
    // refused instead, the worktree command below fails too and its error is returned.
    const bool created_branch = made && made->exit_code == 0;
    auto added = git(name(), cwd, {"worktree", "add", "--", path, branch}, context);
    if (!added) return ToolResult::error("Error creating worktree: " + added.error());
    if (added->exit_code != 0)
      return ToolResult::error("Error creating worktree: " + added->stderr_text);

    const std::string id = random_uuid_v4();
    {
      // Only the map insert needs the lock; the git commands above run without it.
      std::unique_lock lock(store_->mutex);
      store_->records.insert_or_assign(
          id,
          WorktreeRecord{
              .path = path, .branch = branch, .origin_dir = cwd, .created_branch = created_branch});
    }
    return ToolResult::text("Worktree created:\n  ID: " + id + "\n  Path: " + path +
                            "\n  Branch: " + branch +
                            "\n\nYou are now working in the isolated worktree.");
  }

 private:
  std::shared_ptr<WorktreeStore> store_;
};

class ExitWorktree final : public FixedTool {
 public:
  explicit ExitWorktree(std::shared_ptr<WorktreeStore> store)
      : FixedTool("ExitWorktree",
                  "Exit and optionally remove a git worktree. Use \"keep\" to preserve changes or "
                  "\"remove\" to clean up.",
                  false, false,
                  object_schema({{"id", parameter("string", "Worktree ID")},
                                 {"action", parameter("string",
                                                      "Whether to keep or remove the worktree "
                                                      "(default: remove)",
                                                      {"keep", "remove"})}},
                                {"id"})),
        store_(std::move(store)) {}

  ToolOutcome call(const Json& input, const ToolContext& context) const override {
    auto id = string_field(input, "id");
    if (!id) return std::unexpected(ToolError::invalid_input("Missing 'id'"));
    // A missing or non-string action means remove, but any other string, even a misspelt one,
    // keeps the worktree.
    const bool remove = string_field(input, "action").value_or("remove") == "remove";
    // Held across the git commands, so two exits of one record cannot interleave.
    std::unique_lock lock(store_->mutex);
    auto it = store_->records.find(*id);
    if (it == store_->records.end()) return ToolResult::error("Worktree not found: " + *id);
    // A copy, so the values outlive the erase below and can still be used in the answer.
    const WorktreeRecord record = it->second;
    std::string warning;
    if (remove) {
      // The force flag makes git remove the worktree even with modified or untracked files in it.
      auto removed = git(name(), record.origin_dir,
                         {"worktree", "remove", "--force", "--", record.path}, context);
      if (!removed) return ToolResult::error("Error: " + removed.error());
      if (removed->exit_code != 0) return ToolResult::error("Error: " + removed->stderr_text);
      // The order matters: git refuses to delete a branch that is still checked out in a worktree.
      // "-D" deletes it even if it has unmerged commits.
      if (record.created_branch) {
        auto deleted =
            git(name(), record.origin_dir, {"branch", "-D", "--", record.branch}, context);
        if (!deleted) {
          // The worktree is already gone by now, so a failed branch deletion becomes a warning and
          // the record is still erased.
          warning = deleted.error();
        } else if (deleted->exit_code != 0) {
          warning = deleted->stderr_text;
        }
      }
    }
    store_->records.erase(it);
    std::string text =
        std::string("Worktree ") + (remove ? "removed" : "kept") + ": " + record.path;
    if (!warning.empty()) text += "\nBranch cleanup warning: " + warning;
    return ToolResult::text(std::move(text));
  }

 private:
  std::shared_ptr<WorktreeStore> store_;
};

}  // namespace

std::vector<std::shared_ptr<Tool>> make_worktree_tools() {
  // Both tools must get the same store, or exit would never find an id that enter handed out.
  auto store = std::make_shared<WorktreeStore>();
  return {std::make_shared<EnterWorktree>(store), std::make_shared<ExitWorktree>(store)};
}

}  // namespace cadrel
