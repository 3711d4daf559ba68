#pragma once

// The git branch of a project folder: what it is on, its local branches, and
// a switch to one of them. git runs in the folder as stored on the project,
// with an argument vector (no shell), empty standard input and no time
// limit; a branch name always reaches git after `--` or behind
// `refs/heads/`, never where it could be read as an option.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite/connection.hpp"

namespace tarsk::app::acp_git {

struct GitRepoInfo {
  std::optional<std::string> branch;  // none when detached or not a repository
  std::vector<std::string> branches;  // byte-sorted, unique
  bool is_repo = false;
};

// {"branch", "branches", "isRepo"}.
nlohmann::ordered_json git_repo_info_json(const GitRepoInfo& info);

// git's trimmed standard output; on a non-zero exit its trimmed standard
// error, or "git {args} failed" when that is empty; "git failed: {reason}"
// when it cannot be started.
std::expected<std::string, std::string> run_git(const std::filesystem::path& folder,
                                                const std::vector<std::string>& args);

// The folder's state; any git failure means "not a repository" (or no
// branch, or no list) rather than an error.
GitRepoInfo folder_repo_info(const std::filesystem::path& folder);

// "project not found", or the store's error text.
std::expected<GitRepoInfo, std::string> git_repo_info(base::sqlite::Connection& conn,
                                                      const std::string& project_id);

// Switches the project folder to an existing local branch and reports it
// again. The name is checked before any git runs: "branch name is empty",
// "branch name must match a local branch exactly", "branch name must not
// start with '-'"; then "local branch `{branch}` is not available: {error}"
// and git's own refusal of the switch.
std::expected<GitRepoInfo, std::string> git_checkout(base::sqlite::Connection& conn,
                                                     const std::string& project_id,
                                                     const std::string& branch);

}  // namespace tarsk::app::acp_git
