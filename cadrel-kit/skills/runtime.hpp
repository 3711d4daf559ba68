#pragma once

// The per-session skill runtime: a folder inside the agent's working folder
// that holds, for each skill a session may use, one directory link named by
// a short alias and leading to the skill's real folder.
//
//   <base>/.tarsk-skills-runtime/.gitignore        "*\n!.gitignore\n"
//   <base>/.tarsk-skills-runtime/<session uuid>/   one folder per session
//       s_<16 hex>  -> <skill folder>              one link per skill
//       manifest.json                              what the last fill mapped
//
// A fill removes links of skills that are gone and refuses to touch anything
// it does not recognise as its own link: it never deletes a real file or
// folder. A failed fill leaves the folder partly updated and the previous
// manifest in place; the next fill repairs it. Nothing here takes a lock:
// one session is prepared by one run at a time. All of it is blocking file
// work, run on worker threads.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/skills/loader.hpp"

namespace cadrel {

inline constexpr std::string_view kSkillRuntimeDirName = ".tarsk-skills-runtime";
inline constexpr std::string_view kSkillRuntimeGitignore = "*\n!.gitignore\n";

struct SkillMapping {
  std::string name;
  std::string alias_id;
  std::filesystem::path link;    // session folder / alias id
  std::filesystem::path target;  // the skill's folder, canonical
};

struct SkillRuntime {
  std::string session_id;              // lower-case, hyphenated
  std::filesystem::path base_dir;      // canonical
  std::filesystem::path runtime_root;  // base_dir / ".tarsk-skills-runtime"
  std::filesystem::path session_dir;   // runtime_root / session_id
  // Empty after opening; after a fill one per mapped skill, by alias id.
  std::vector<SkillMapping> mappings;
};

struct ManifestSkill {
  std::string name;
  std::string alias_id;
  std::string source;  // the canonical skill folder as text
};

struct RuntimeManifest {
  std::string session_id;
  std::vector<ManifestSkill> skills;
};

// "s_" and 16 lower-case hex digits of the name's FNV-1a 64 hash XOR its
// length in bytes.
std::string skill_alias_id(std::string_view name);

// The session id in lower-case hyphenated form, when the text (white space
// trimmed) is a UUID: hyphenated, 32 hex digits, in braces or behind
// "urn:uuid:".
std::optional<std::string> canonical_session_id(std::string_view text);

// Checks the session id and resolves the base folder; creates nothing.
// Errors: "Invalid agent session id '{}'", "Cannot resolve directory '{}': {}".
std::expected<SkillRuntime, std::string> open_skill_runtime(std::string_view base_dir,
                                                            std::string_view session_id);

// Brings the session folder in line with `skills` (a later skill whose alias
// collides replaces an earlier one) and returns the runtime with its
// mappings, or the first error text.
std::expected<SkillRuntime, std::string> sync_skill_runtime(SkillRuntime runtime,
                                                            const std::vector<LoadedSkill>& skills);

// A symbolic link that leads to an existing folder; false on any error.
bool is_directory_link(const std::filesystem::path& path);

// Removes the link itself, never its target; a real folder is refused by the
// system. Error: "Failed to remove skill mapping '{}': {}".
std::expected<void, std::string> remove_skill_mapping(const std::filesystem::path& link);

// The session folder's manifest.json, or nothing when it is absent,
// unreadable or not of the manifest's shape.
std::optional<RuntimeManifest> read_runtime_manifest(const std::filesystem::path& session_dir);

// Writes the runtime's mappings to manifest.json, indented by two spaces.
std::expected<void, std::string> write_runtime_manifest(const SkillRuntime& runtime);

}  // namespace cadrel
