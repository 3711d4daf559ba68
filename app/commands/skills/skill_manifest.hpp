#pragma once

// skill-manifest.json: the record an install leaves directly inside each
// installed skill folder. One JSON object, six snake_case keys in this
// order, every value a string, indented by two spaces, no final line break:
//
//   {
//     "source_kind": "github",
//     "source_ref": "owner/repo@pdf",
//     "branch": "main",
//     "commit": "abc1234",
//     "installed_at": "2026-12-18T12:00:00.123+00:00",
//     "installed_via": "marketplace"
//   }

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::app {

inline constexpr std::string_view kSkillManifestFile = "skill-manifest.json";

// The manifest as an install writes it.
struct SkillManifest {
  std::string source_kind;    // "github" or "local"
  std::string source_ref;     // "owner/repo@folder", or the local source "@folder"
  std::string branch;         // "main"
  std::string commit;         // the archive's commit tag, or "local"
  std::string installed_at;   // skill_manifest_time()
  std::string installed_via;  // "marketplace" or "local"
};

// The manifest as read back: source_kind and installed_at are required,
// the rest may be absent or null.
struct StoredSkillManifest {
  std::string source_kind;
  std::optional<std::string> source_ref;
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  std::string installed_at;
  std::optional<std::string> installed_via;

  bool operator==(const StoredSkillManifest&) const = default;
};

// RFC 3339 in UTC with the offset "+00:00" and a fraction of 3, 6 or 9
// digits (none when zero), for a time in Unix nanoseconds.
std::string skill_manifest_time(std::int64_t unix_nanos);

// The file's text.
std::string skill_manifest_text(const SkillManifest& manifest);

// Writes the file into `skill_dir` (replacing it whole). The error is the
// operating system's text.
std::expected<void, std::string> write_skill_manifest(const std::filesystem::path& skill_dir,
                                                      const SkillManifest& manifest);

// Reads a manifest text strictly: a JSON object (a repeated key refused)
// with the required keys as strings and the optional ones absent, null or
// strings; other keys are ignored. None for anything else.
std::optional<StoredSkillManifest> parse_skill_manifest(std::string_view text);

// The manifest of `skill_dir`; none when the file is missing, unreadable,
// not UTF-8 or not a manifest.
std::optional<StoredSkillManifest> read_skill_manifest(const std::filesystem::path& skill_dir);

// The manifest of `skill_dir` as any JSON value, for readers that take what
// they find; none when the file is missing, unreadable, not UTF-8 or not
// JSON.
std::optional<nlohmann::ordered_json> read_skill_manifest_value(
    const std::filesystem::path& skill_dir);
// The string at `key` of a manifest value; "" when absent or not a string.
std::string skill_manifest_string(const nlohmann::ordered_json& manifest, std::string_view key);

// The interface's form: sourceKind, sourceRef, branch, commit, installedAt,
// installedVia, in this order, absent values as null.
nlohmann::ordered_json stored_skill_manifest_json(const StoredSkillManifest& manifest);

}  // namespace tarsk::app
