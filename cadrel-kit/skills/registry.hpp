#pragma once

// Finding skills and preparing them for one agent run. Skills are found on
// disk, never cached: four roots under a base folder (the user's profile),
// each holding skill folders directly or below group folders, up to four
// levels down. A run keeps one skill per name (the first root wins), links
// the usable ones into the session's runtime folder and lists the callable
// ones in the skills section of the system prompt. Blocking file work, run
// on worker threads.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/skills/loader.hpp"
#include "cadrel-kit/skills/runtime.hpp"

namespace cadrel {

struct SkillRoot {
  std::filesystem::path path;
  SkillSource source;
};

// base/.tarsk/skills, base/.claude/skills, base/.agents/skills,
// base/.codex/skills, in this order, which is also their precedence.
std::vector<SkillRoot> skill_root_dirs(const std::filesystem::path& base);

// The folder's entries that are folders (links followed) and whose names do
// not begin with ".", sorted by name bytes. Unreadable entries are skipped;
// a folder that cannot be listed gives none.
std::vector<std::filesystem::path> list_skill_subdirs(const std::filesystem::path& folder);

struct SkillScan {
  std::vector<LoadedSkill> skills;
  std::vector<SkillScanError> errors;
};

// Skill folders directly in the root; every other folder is a group searched
// depth first, whose skills carry the group's (top-level folder's) name.
// A folder whose SKILL.md fails is reported and not searched further.
SkillScan scan_skill_root(const std::filesystem::path& root, SkillSource source);

// Appends the skills and errors found below `folder`; stops at depth 3.
void scan_nested_skill_dirs(const std::filesystem::path& folder, SkillSource source, int depth,
                            SkillScan& out);

// Every root scanned in order; every copy of a name kept.
SkillScan discover_skills(const std::filesystem::path& base);

// Whether the run's allowed-tools setting lets the model use the Skill tool:
// the filter is off, or its list names "Skill" exactly.
bool allowed_tools_include_skill(bool filter_enabled, std::span<const std::string> allowed_tools);

struct PreparedSkills {
  // The skills section; absent when the Skill tool is not allowed or no
  // skill is listed.
  std::optional<std::string> prompt;
  std::optional<SkillRuntime> runtime;
  // One skill per name; `runtime_path` set for those linked in this run.
  std::map<std::string, LoadedSkill> skills;
  std::set<std::string> disabled;
};

// The skills of one run as the Skill tool reads them: one per name, and the
// names the user disabled. Shared behind its reader-writer lock; the tool
// only reads it.
struct SkillRegistry {
  mutable std::shared_mutex mutex;
  std::map<std::string, LoadedSkill> skills;
  std::set<std::string> disabled;
};

// Discovers the skills under `base`, links the enabled ones into the
// session's runtime inside `workspace` and builds the prompt section. Fails
// only through the runtime, with its error text.
std::expected<PreparedSkills, std::string> prepare_session_skills(
    std::string_view base, std::set<std::string> disabled, bool skill_tool_allowed,
    const std::optional<std::string>& workspace, std::string_view session_id);

// The skills section of the system prompt for the given skills, in order.
std::string skills_prompt_section(std::span<const LoadedSkill* const> skills);

}  // namespace cadrel
