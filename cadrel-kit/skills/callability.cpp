/*
 * Explains, for each skill that discovery finds, whether the model can call it and for what
 * reasons, and turns the result into JSON. Skills sharing a name compete: they are ranked by
 * source and then by path, and one path per name becomes the effective one. Each skill is then
 * checked against that winner, the disabled names and the Skill tool switch. Scan errors follow as
 * items of their own, so a broken skill still shows up in the same list.
 */
#include "cadrel-kit/skills/callability.hpp"

#include <algorithm>
#include <numeric>
#include <string_view>

#include "cadrel-kit/skills/registry.hpp"

#include <nlohmann/json.hpp>

namespace cadrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The name of a scan error's item: the folder holding the SKILL.md, or the
// whole path when there is no such name.
std::string scan_error_name(const fs::path& path) {
  // For "/h/.codex/skills/g/broken/SKILL.md" this gives "broken". A bare "SKILL.md" has no parent
  // and a file directly under "/" has a parent without a name, so both fall back to the whole
  // path.
  fs::path parent = path.parent_path();
  fs::path name = parent.filename();
  if (parent.empty() || name.empty() || name == "." || name == "..") return path_text(path);
  return path_text(name);
}

// A failed scan has no loaded skill to take a source from, so the label is read from the path,
// with either separator. The folder needs a separator before it: a relative ".codex/skills/x"
// matches nothing and gives an empty label. If several folders occur, table order decides, not
// their position in the path.
std::string source_from_path(std::string_view text) {
  static const struct {
    std::string_view folder;
    std::string_view label;
  } kRoots[] = {
      {".tarsk", "tarsk"}, {".claude", "claude"}, {".agents", "agents"}, {".codex", "codex"}};
  for (const auto& root : kRoots) {
    std::string slash = "/" + std::string(root.folder) + "/skills/";
    std::string backslash = "\\" + std::string(root.folder) + "\\skills\\";
    if (text.find(slash) != std::string_view::npos ||
        text.find(backslash) != std::string_view::npos)
      return std::string(root.label);
  }
  return {};
}

// An absent value becomes JSON null, so the key is still written.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

Json optional_number(const std::optional<std::uint64_t>& number) {
  return number ? Json(*number) : Json();
}

}  // namespace

// The return after the switch gives a value outside the enumerators the lowest precedence, shared
// with Project.
int skill_source_rank(SkillSource source) {
  switch (source) {
    case SkillSource::Tarsk:
      return 0;
    case SkillSource::Claude:
      return 1;
    case SkillSource::Agents:
      return 2;
    case SkillSource::Codex:
      return 3;
    case SkillSource::Project:
      return 4;
  }
  return 4;
}

// Works in two passes, since a skill can be judged only once the winner of its name is known, and
// that winner may come later in discovery order.
SkillInspectionReport inspect_skill_callability(const fs::path& home,
                                                const std::set<std::string>& disabled,
                                                bool skill_tool_allowed) {
  SkillScan found = discover_skills(home);
  const std::vector<LoadedSkill>& skills = found.skills;

  // Sorts indices and leaves the skills in place, because the report keeps discovery order.
  std::vector<std::size_t> order(skills.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    int rank_a = skill_source_rank(skills[a].source), rank_b = skill_source_rank(skills[b].source);
    if (rank_a != rank_b) return rank_a < rank_b;
    return skills[a].path < skills[b].path;  // component by component
  });
  std::map<std::string, const fs::path*> winners;
  // The first entry for a name stays, so the best-ranked path wins. Disabled skills compete too: a
  // disabled winner still overrides the others and no copy steps in for it. The pointers refer
  // into found.skills, which must not change while they are used.
  for (std::size_t i : order) winners.try_emplace(skills[i].name, &skills[i].path);

  SkillInspectionReport report;
  report.skill_tool_allowed = skill_tool_allowed;
  for (const LoadedSkill& skill : skills) {
    SkillInspectionItem item;
    item.name = skill.name;
    item.description = skill.metadata.description.value_or("");
    item.source = std::string(skill_source_label(skill.source));
    item.source_path = path_text(skill.path);
    // Disabling goes by name, so it applies to every copy of the skill in all roots.
    item.enabled = !disabled.contains(skill.name);
    item.disable_model_invocation = skill.metadata.disable_model_invocation;
    item.user_invocable = skill.metadata.user_invocable;
    // An empty group name counts as no group.
    if (skill.group && !skill.group->empty()) item.group = skill.group;
    auto winner = winners.find(skill.name);
    if (winner != winners.end()) {
      item.effective = *winner->second == skill.path;
      item.effective_source_path = path_text(*winner->second);
    }
    // Reasons add up in this fixed order: a disabled and overridden skill lists both, "disabled"
    // first.
    if (!item.enabled) item.reasons.push_back({"disabled", {}});
    if (!skill_tool_allowed) item.reasons.push_back({"skill_tool_disabled", {}});
    if (!item.effective) {
      SkillInspectionReason overridden{"overridden", {}};
      if (item.effective_source_path) overridden.params["path"] = *item.effective_source_path;
      item.reasons.push_back(std::move(overridden));
    }
    if (item.disable_model_invocation) item.reasons.push_back({"disable_model_invocation", {}});
    // disable_model_invocation does not clear this flag. Such a skill can have callable true, but
    // it carries "disable_model_invocation" as its reason in place of "callable".
    item.callable = item.effective && item.enabled && skill_tool_allowed;
    if (item.callable && !item.disable_model_invocation) item.reasons.push_back({"callable", {}});
    report.items.push_back(std::move(item));
  }

  // The enabled, effective and callable flags keep their false defaults here. Line and column
  // become text, as every reason parameter is a string.
  for (const SkillScanError& error : found.errors) {
    SkillInspectionItem item;
    item.name = scan_error_name(error.path);
    item.source_path = path_text(error.path);
    item.source = source_from_path(item.source_path);
    SkillInspectionReason reason{error.code, {{"message", error.message}}};
    if (error.line) reason.params["line"] = std::to_string(*error.line);
    if (error.column) reason.params["column"] = std::to_string(*error.column);
    item.reasons.push_back(std::move(reason));
    if (!skill_tool_allowed) item.reasons.push_back({"skill_tool_disabled", {}});
    report.items.push_back(std::move(item));
  }
  // Moved only after the loop above has read the errors.
  report.scan_errors = std::move(found.errors);
  return report;
}

// Keys come out in the order they are assigned here, because the JSON type keeps insertion order.
// Only the reason parameters are sorted by key, as they come from a std::map.
Json inspection_report_json(const SkillInspectionReport& report) {
  Json items = Json::array();
  for (const SkillInspectionItem& item : report.items) {
    Json reasons = Json::array();
    for (const SkillInspectionReason& reason : item.reasons) {
      Json params = Json::object();
      for (const auto& [key, value] : reason.params) params[key] = value;
      reasons.push_back(Json{{"code", reason.code}, {"params", std::move(params)}});
    }
    Json entry = Json::object();
    entry["name"] = item.name;
    entry["description"] = item.description;
    entry["source"] = item.source;
    entry["sourcePath"] = item.source_path;
    entry["enabled"] = item.enabled;
    entry["disableModelInvocation"] = item.disable_model_invocation;
    entry["userInvocable"] = item.user_invocable;
    entry["group"] = optional_text(item.group);
    entry["effective"] = item.effective;
    entry["effectiveSourcePath"] = optional_text(item.effective_source_path);
    entry["callable"] = item.callable;
    entry["reasons"] = std::move(reasons);
    items.push_back(std::move(entry));
  }
  Json scan_errors = Json::array();
  for (const SkillScanError& error : report.scan_errors) {
    Json entry = Json::object();
    entry["path"] = path_text(error.path);
    entry["code"] = error.code;
    entry["message"] = error.message;
    entry["line"] = optional_number(error.line);
    entry["column"] = optional_number(error.column);
    scan_errors.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  out["scanErrors"] = std::move(scan_errors);
  out["skillToolAllowed"] = report.skill_tool_allowed;
  return out;
}

}  // namespace cadrel
