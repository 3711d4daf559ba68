#pragma once

// The four managed skill roots, in their fixed order, which is also their
// precedence when one skill name is found in several:
//   tarsk   skills in the program's home folder ($HOME/.tarsk/skills)
//   claude  $HOME/.claude/skills
//   agents  $HOME/.agents/skills
//   codex   $HOME/.codex/skills
// These are the same paths the agent engine's discovery scans. Nothing here
// creates a folder or reads the disk; the only failure is an unknown
// profile folder.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::app {

inline constexpr std::string_view kNoHomeDirectoryText = "Could not determine home directory";

// The root keys in their fixed order.
inline constexpr std::array<std::string_view, 4> kSkillRootKeys = {"tarsk", "claude", "agents",
                                                                   "codex"};

struct ManagedSkillRoot {
  std::string_view key;  // one of kSkillRootKeys
  std::filesystem::path path;
};

// The user's profile folder, or kNoHomeDirectoryText.
std::expected<std::filesystem::path, std::string> skill_profile_dir();

// The root of a key compared exactly with "claude", "agents" and "codex";
// any other key, or none, is the tarsk root.
std::expected<std::filesystem::path, std::string> skill_root_for_target(
    std::optional<std::string_view> key);

// The four roots with their keys, in the fixed order.
std::expected<std::vector<ManagedSkillRoot>, std::string> managed_skill_roots();

// Whether `key` is exactly one of the four root keys.
bool is_skill_root_key(std::string_view key);

}  // namespace tarsk::app
