#pragma once

// Why each skill under the user's skill roots can or cannot be called by the
// model through the Skill tool, and what went wrong while scanning. Reads
// the file system through discovery, never fails, holds no state; callers
// run it on a worker thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cadrel-kit/skills/loader.hpp"

namespace cadrel {

struct SkillInspectionReason {
  std::string code;
  std::map<std::string, std::string> params;

  bool operator==(const SkillInspectionReason&) const = default;
};

struct SkillInspectionItem {
  std::string name;
  std::string description;
  std::string source;  // label, or empty for a scan error under no known root
  std::string source_path;
  bool enabled = false;
  bool disable_model_invocation = false;
  bool user_invocable = false;
  std::optional<std::string> group;
  bool effective = false;
  std::optional<std::string> effective_source_path;
  bool callable = false;
  std::vector<SkillInspectionReason> reasons;
};

struct SkillInspectionReport {
  // One per discovered skill in discovery order, then one per scan error.
  std::vector<SkillInspectionItem> items;
  std::vector<SkillScanError> scan_errors;
  bool skill_tool_allowed = false;
};

// Precedence of a source when two skills share a name (lower wins): tarsk 0,
// claude 1, agents 2, codex 3, project 4.
int skill_source_rank(SkillSource source);

SkillInspectionReport inspect_skill_callability(const std::filesystem::path& home,
                                                const std::set<std::string>& disabled,
                                                bool skill_tool_allowed);

// The report as the interface receives it: "items", "scanErrors",
// "skillToolAllowed".
nlohmann::ordered_json inspection_report_json(const SkillInspectionReport& report);

}  // namespace cadrel
