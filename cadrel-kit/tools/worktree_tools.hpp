#pragma once

// EnterWorktree makes a branch and a linked git worktree beside the project
// and records it under a new id; ExitWorktree forgets the record and, unless
// asked to keep it, removes the worktree and deletes the branch, but only a
// branch EnterWorktree itself created. Every git command runs in the
// project folder with a 10 s limit and the run's abort signal; the model's
// branch and path follow "--", so they are never read as options.

#include <chrono>
#include <memory>
#include <vector>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::chrono::seconds kWorktreeGitTimeout{10};

// The two tools sharing one new empty store.
std::vector<std::shared_ptr<Tool>> make_worktree_tools();

}  // namespace cadrel
