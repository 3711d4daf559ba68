#pragma once

// The records the skill commands send for discovered skills, and the path
// rules they share. Paths are compared as the interface writes them: "/"
// separates components, repeated and trailing separators do not count, "."
// components after the first do not count, letter case does.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/skills/loader.hpp"

namespace tarsk::app {

// SkillInfo: name, description ("" when absent), author and version (string
// values of the front matter's `metadata`, else null), source, sourcePath,
// enabled, hasUpdate (false), userInvocable, argumentHint, whenToUse, group;
// in this order, nulls written.
nlohmann::ordered_json skill_info_json(const cadrel::LoadedSkill& skill,
                                       const std::set<std::string>& disabled);

// Whether two path texts name the same path component by component.
bool same_path_components(std::string_view a, std::string_view b);

// The folder that holds `path`: none for "" and for "/" alone; "" for a
// single relative component; "/" for a single absolute one.
std::optional<std::filesystem::path> path_parent(std::string_view path);

// The names of the entries directly inside `dir`, hidden ones included, in
// the order the file system lists them (not sorted); unreadable entries are
// skipped and a folder that cannot be listed gives none.
std::vector<std::string> skill_folder_entries(const std::filesystem::path& dir);

}  // namespace tarsk::app
