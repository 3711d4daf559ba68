/*
 * Builds the paths of the managed skill roots from the program's home folder and the user's
 * profile folder. The list is made by asking for each key's root in turn, and one failed lookup
 * fails the whole list.
 */
#include "app/commands/skills/skill_roots.hpp"

#include <algorithm>

#include "base/result.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {

std::expected<std::filesystem::path, std::string> skill_profile_dir() {
  auto profile = core::user_profile_dir();
  if (!profile) return std::unexpected(std::string(kNoHomeDirectoryText));
  return *profile;
}

std::expected<std::filesystem::path, std::string> skill_root_for_target(
    std::optional<std::string_view> key) {
  // Only a known key reaches the path join, so arbitrary text never becomes a folder name:
  // "claude" gives .claude/skills under the profile, while an unknown key falls through to the
  // home folder.
  if (key && *key != "tarsk" && is_skill_root_key(*key)) {
    const std::filesystem::path profile = TRY(skill_profile_dir());
    return profile / ("." + std::string(*key)) / "skills";
  }
  auto home = core::tarsk_home_dir();
  if (!home) return std::unexpected(std::string(kNoHomeDirectoryText));
  return *home / "skills";
}

std::expected<std::vector<ManagedSkillRoot>, std::string> managed_skill_roots() {
  std::vector<ManagedSkillRoot> roots;
  for (std::string_view key : kSkillRootKeys) {
    roots.push_back({key, TRY(skill_root_for_target(key))});
  }
  return roots;
}

bool is_skill_root_key(std::string_view key) {
  return std::find(kSkillRootKeys.begin(), kSkillRootKeys.end(), key) != kSkillRootKeys.end();
}

}  // namespace tarsk::app
