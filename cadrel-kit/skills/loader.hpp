#pragma once

// Skills on disk: a folder holding a `SKILL.md` file, YAML front matter
// between "---" lines followed by the instructions the model receives.
// The loader turns one folder into one of three outcomes (not a skill, a
// loaded skill, a scan error) and never fails otherwise: problems are values.
// It keeps no state and may run on any thread; callers run it on blocking
// worker threads, as it reads files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"

namespace cadrel {

// The kind of root a skill was found under, in declaration order.
enum class SkillSource { Tarsk, Codex, Claude, Agents, Project };

// "tarsk", "codex", "claude", "agents", "project".
std::string_view skill_source_label(SkillSource source);

// The front matter of a SKILL.md. Keys are matched exactly; unknown keys are
// ignored; a YAML null leaves an optional field absent.
struct SkillMetadata {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> license;
  // Any YAML value, held as JSON (core-schema typing of scalars).
  std::optional<tarsk::base::json::JsonBox> metadata;
  std::optional<std::string> argument_hint;               // "argument-hint"
  std::optional<std::string> when_to_use;                 // "when-to-use"
  bool disable_model_invocation = false;                  // "disable-model-invocation"
  bool user_invocable = true;                             // "user-invocable"
  std::optional<std::vector<std::string>> allowed_tools;  // "allowed-tools"
  std::optional<std::string> context;
  std::optional<std::string> agent;

  bool operator==(const SkillMetadata&) const = default;
};

struct LoadedSkill {
  // The front-matter name when not empty, else the folder's name.
  std::string name;
  // The SKILL.md file: the folder joined with "SKILL.md", not made absolute.
  std::filesystem::path path;
  SkillMetadata metadata;
  std::string body;
  // Set by discovery for skills found below a group folder.
  std::optional<std::string> group;
  // Set per session when the skill is linked into the session's runtime.
  std::optional<std::filesystem::path> runtime_path;
  SkillSource source = SkillSource::Tarsk;
};

inline constexpr std::string_view kScanUnreadable = "unreadable";
inline constexpr std::string_view kScanParseFailed = "parse_failed";

// A folder that looks like a skill but cannot be loaded.
struct SkillScanError {
  // 1-based position of a YAML error within the front-matter text.
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> column;
  std::filesystem::path path;  // the SKILL.md file
  std::string message;
  std::string code;  // kScanUnreadable or kScanParseFailed

  bool operator==(const SkillScanError&) const = default;
};

struct ParsedSkillMd {
  SkillMetadata metadata;
  std::string body;
};

// Splits a SKILL.md text into front matter and body and reads the front
// matter. Errors carry the code "parse_failed" and an empty path. Aliases in
// the front matter are expanded within a fixed budget of converted values,
// so that a few lines cannot make the conversion exhaust memory.
std::variant<ParsedSkillMd, SkillScanError> parse_skill_md(std::string_view text);

// SKILL.md files larger than this are not read (discovery gives the scan
// error "SKILL.md is larger than 4194304 bytes"); an install refuses them.
inline constexpr std::size_t kMaxSkillFileBytes = 4 * 1024 * 1024;

struct NotASkill {};
using SkillDirOutcome = std::variant<NotASkill, LoadedSkill, SkillScanError>;

// Loads the skill folder `dir`: not a skill when nothing can be found at
// dir/SKILL.md, a scan error when it cannot be read or parsed, else the skill.
SkillDirOutcome load_skill_dir(const std::filesystem::path& dir, SkillSource source);

// A path as text for users and records: bytes that are not UTF-8 become
// U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A system error number as the engine's messages show it:
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace cadrel
