#pragma once

// The per-session skill runtime of an agent session: a folder
// `<base>/.tarsk-skills-runtime/<session id>/` holding one directory link
// per mapped skill, each pointing at the skill's source folder. Agent tools
// may read the mapped skills through it but write nothing there.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cadrel {

inline constexpr std::string_view kSkillsRuntimeDirName = ".tarsk-skills-runtime";

struct MappedSkill {
  std::string name;
  std::filesystem::path link_path;   // the directory link inside the runtime folder
  std::filesystem::path source_dir;  // where the link points
};

struct SessionSkillRuntime {
  std::string session_id;
  std::filesystem::path base_dir;
  std::vector<MappedSkill> skills;

  // `<base>/.tarsk-skills-runtime/<session id>`
  std::filesystem::path runtime_dir() const {
    return base_dir / kSkillsRuntimeDirName / session_id;
  }
};

}  // namespace cadrel
