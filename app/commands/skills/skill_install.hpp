#pragma once

// Installing skills into a managed root from a source tree on disk: a
// repository archive unpacked into a temporary folder, or a local folder.
// The tree is searched for skill folders (folders holding a SKILL.md), each
// is copied into the root under a cleaned folder name, replacing a folder of
// that name, and gets a skill-manifest.json. Nothing is undone on failure:
// skills installed before it stay, the failing one may be gone or partly
// copied.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::app {

// Folders of a source tree searched for skills, in order.
inline constexpr std::string_view kSkillSearchDirs[] = {"skills",         ".agents/skills",
                                                        ".claude/skills", ".codex/skills",
                                                        ".tarsk/skills",  ".cursor/skills"};
// Folders copied beside a SKILL.md at the root of a source tree, in order.
inline constexpr std::string_view kSkillResourceDirs[] = {"scripts",   "references", "assets",
                                                          "templates", "examples",   "lib"};
// Hidden folders the search still enters.
inline constexpr std::string_view kHiddenDirExceptions[] = {".system", ".curated", ".experimental"};
// Entry names never copied, at any depth (compared exactly).
inline constexpr std::string_view kCopySkipNames[] = {
    ".git", ".github", ".vscode", ".DS_Store", ".gitignore",   "__pycache__",        "dist",
    "venv", ".venv",   ".idea",   "target",    "node_modules", "skill-manifest.json"};

inline constexpr std::string_view kNoSkillFoundText =
    "No SKILL.md found in the repository. Install the skills/ directory or a SKILL.md file, not "
    "the whole project.";

// One skill found in a source tree.
struct InstallCandidate {
  std::string name;  // the cleaned folder name it installs under
  std::filesystem::path path;
  // A SKILL.md at the root of the tree: only it and the resource folders
  // are copied.
  bool skill_md_only = false;

  bool operator==(const InstallCandidate&) const = default;
};

// True when `dir`/SKILL.md is a file (links followed).
bool has_skill_md(const std::filesystem::path& dir);

// Appends the skill folders below `dir` in listing order: a folder holding
// a SKILL.md is a candidate and is not searched further; another folder is
// searched at depth + 1 while depth < max_depth. Hidden folders other than
// kHiddenDirExceptions are passed over; unreadable folders give nothing.
void collect_skill_dirs(const std::filesystem::path& dir, std::vector<InstallCandidate>& out,
                        std::size_t depth, std::size_t max_depth);

// The front matter's name of `dir`/SKILL.md, else `fallback`, else the
// folder's own name, each cleaned; "skill" when none of them cleans. A
// SKILL.md larger than discovery reads (cadrel::kMaxSkillFileBytes) is not
// read.
std::string choose_skill_dir_name(const std::filesystem::path& dir, std::string_view fallback);

// ASCII letters, digits, "-", "." and "_" kept; a blank, "/", ":" and "\"
// become one "-"; everything else dropped; leading and trailing "-" and "."
// removed. None when nothing usable remains.
std::optional<std::string> sanitize_skill_dir_name(std::string_view text);

// The wanted skill names the candidate: its name or its folder's last
// component, ASCII letter case ignored.
bool skill_filter_matches(std::string_view wanted, const InstallCandidate& candidate);

// Copies the folder `from` into `to` (created with its parents), skipping
// kCopySkipNames at every depth. Plain folders are copied as folders;
// everything else as file content, except links whose target resolves
// outside every folder of `allowed` (and dangling ones), FIFOs, sockets and
// devices, which are skipped. Errors are the operating system's text.
std::expected<void, std::string> copy_skill_tree(const std::filesystem::path& from,
                                                 const std::filesystem::path& to,
                                                 const std::vector<std::filesystem::path>& allowed);

struct RepositoryInstall {
  std::filesystem::path tree;  // the source tree
  std::filesystem::path root;  // the skill root
  std::optional<std::string> wanted;
  std::string source_kind;  // "github" or "local"
  std::string source;       // "owner/repo" or the local source as typed
  std::string commit;       // the archive's tag or "local"
  std::string installed_via;
};

// Finds, copies and records the skills of a tree; gives the installed
// folder names joined by ", ". Refused before anything is removed or
// copied: an install whose destination is, holds or lies inside the
// skill's own folder ("Refusing to install a skill over its own source:
// {folder}"), and a skill whose SKILL.md is larger than discovery reads,
// which would install and then not be found ("Skill '{name}' cannot be
// installed: its SKILL.md is larger than 4194304 bytes"; the file's size
// is looked at, nothing of it read).
std::expected<std::string, std::string> install_skill_from_repository(
    const RepositoryInstall& install);

// Whether `source` names a local folder: it begins with "." or "/" or a
// drive ("C:\", "d:/") once trimmed, or names an existing folder.
bool is_local_skill_source(std::string_view source);

// The whole install: the root of `target` created, then a local folder or
// a remote source downloaded from the code-hosting service and unpacked.
// `files_lock` is held while the root's folders change.
std::expected<std::string, std::string> install_skill(std::string_view source,
                                                      std::optional<std::string_view> target,
                                                      std::mutex& files_lock);

}  // namespace tarsk::app
