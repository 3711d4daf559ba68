/*
 * Runs git as a child process in a project's stored root folder and turns what it prints into
 * branch state or an error text. All calls pass through start_git; run_git adds the exit status
 * check and the trimming, while folder_repo_info makes its first probe with start_git itself
 * because it needs only the status. A checkout looks up the project, checks the name, confirms the
 * ref, switches, and then reads the state afresh. No state is kept between calls.
 */
#include "app/commands/acp/acp_git.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/process/child_run.hpp"
#include "base/unicode.hpp"
#include "core/repo/acp/acp_workspace_store.hpp"

namespace tarsk::app::acp_git {
namespace {

std::string trimmed_text(std::string_view bytes) {
  return std::string(base::unicode::trim_white_space(base::unicode::to_utf8_lossy(bytes)));
}

// Serves the fallback error text only. Arguments are not quoted, so one that contains a space
// reads like two; the child process gets the vector itself, never this string.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// An error here means that git could not be run. A git that ran and exited non-zero still comes
// back as a value, so callers must look at `status` themselves.
std::expected<base::process::ChildRunOutput, std::string> start_git(
    const std::filesystem::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  // No deadline: a git that waits (a large switch, a slow disk) is waited for.
  base::process::ChildRun child;
  child.argv = std::move(argv);
  child.cwd = folder.string();
  auto run = base::process::run_child_to_end(child, std::stop_token());
  if (!run) return std::unexpected("git failed: " + run.error().message);
  return std::move(*run);
}

// Two layers of failure: the outer error is the store's, the inner empty optional means there is
// no such project. Callers test `project` first and `*project` second.
std::expected<std::optional<core::AcpProjectRow>, std::string> load_project(
    base::sqlite::Connection& conn, const std::string& project_id) {
  auto project = core::get_acp_project(conn, project_id);
  if (!project) return std::unexpected(project.error().display());
  return std::move(*project);
}

}  // namespace

nlohmann::ordered_json git_repo_info_json(const GitRepoInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // A default-constructed JSON value is null, so the "branch" key is present even without a
  // branch.
  out["branch"] = info.branch ? nlohmann::ordered_json(*info.branch) : nlohmann::ordered_json();
  out["branches"] = info.branches;
  out["isRepo"] = info.is_repo;
  return out;
}

std::expected<std::string, std::string> run_git(const std::filesystem::path& folder,
                                                const std::vector<std::string>& args) {
  auto run = start_git(folder, args);
  if (!run) return std::unexpected(run.error());
  if (run->status != 0) {
    std::string error = trimmed_text(run->stderr_bytes);
    if (error.empty()) error = "git " + joined(args) + " failed";
    return std::unexpected(std::move(error));
  }
  return trimmed_text(run->stdout_bytes);
}

GitRepoInfo folder_repo_info(const std::filesystem::path& folder) {
  GitRepoInfo info;
  auto inside = start_git(folder, {"rev-parse", "--is-inside-work-tree"});
  if (!inside || inside->status != 0) return info;
  info.is_repo = true;
  // On a detached HEAD git succeeds and prints nothing, hence the test for empty text: `branch`
  // then stays unset instead of becoming an empty name.
  if (auto current = run_git(folder, {"branch", "--show-current"}); current && !current->empty()) {
    info.branch = std::move(*current);
  }
  // Full ref names: on a detached HEAD git also lists a "(HEAD detached at
  // …)" line, which is no branch one could switch to.
  if (auto listed = run_git(folder, {"branch", "--format=%(refname)"})) {
    constexpr std::string_view kHeads = "refs/heads/";
    std::string_view rest = *listed;
    while (!rest.empty()) {
      // The output was trimmed, so the last line has no newline and `find` returns npos; `min`
      // turns that into the rest's length. For "refs/heads/a\nrefs/heads/b" the first pass has end
      // 12 and drops 13 characters, the second has end 12 and drops the remaining 12, which ends
      // the loop.
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      std::string_view name = base::unicode::trim_white_space(rest.substr(0, end));
      if (name.starts_with(kHeads)) {
        name.remove_prefix(kHeads.size());
        if (!name.empty()) info.branches.emplace_back(name);
      }
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    // `unique` removes only neighbouring duplicates, so the sort has to come first.
    std::sort(info.branches.begin(), info.branches.end());
    info.branches.erase(std::unique(info.branches.begin(), info.branches.end()),
                        info.branches.end());
  }
  return info;
}

std::expected<GitRepoInfo, std::string> git_repo_info(base::sqlite::Connection& conn,
                                                      const std::string& project_id) {
  auto project = load_project(conn, project_id);
  if (!project) return std::unexpected(project.error());
  if (!*project) return std::unexpected(std::string("project not found"));
  return folder_repo_info((*project)->root_path);
}

std::expected<GitRepoInfo, std::string> git_checkout(base::sqlite::Connection& conn,
                                                     const std::string& project_id,
                                                     const std::string& branch) {
  auto project = load_project(conn, project_id);
  if (!project) return std::unexpected(project.error());
  if (!*project) return std::unexpected(std::string("project not found"));
  const std::string_view trimmed = base::unicode::trim_white_space(branch);
  if (trimmed.empty()) return std::unexpected(std::string("branch name is empty"));
  // Trimming only removes characters, so a different size means surrounding white space: " main"
  // has 5 bytes against 4. Such a name is refused rather than repaired, so `branch` can be used
  // unchanged below.
  if (trimmed.size() != branch.size()) {
    return std::unexpected(std::string("branch name must match a local branch exactly"));
  }
  if (branch.starts_with('-')) {
    return std::unexpected(std::string("branch name must not start with '-'"));
  }
  const std::filesystem::path folder = (*project)->root_path;
  // `git switch` can by default create a local branch from a remote one of the same name; asking
  // for the ref first limits the switch to branches that already exist locally. With `--quiet` git
  // says nothing about a missing ref, so the error is then run_git's "git show-ref ... failed"
  // text.
  if (auto exists = run_git(folder, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch});
      !exists) {
    return std::unexpected("local branch `" + branch + "` is not available: " + exists.error());
  }
  if (auto switched = run_git(folder, {"switch", "--", branch}); !switched) {
    return std::unexpected(switched.error());
  }
  return git_repo_info(conn, project_id);
}

}  // namespace tarsk::app::acp_git
