/*
 * Scans the skill folders under a base folder and turns them into the prompt text and link state
 * of one agent run. Two callers share the scanner: discover_skills gathers every copy and every
 * error, while prepare_session_skills keeps one skill per name and leaves the scan errors out.
 * During preparation the links are made first, so their paths can be written back into the kept
 * skills. The prompt comes last, built from pointers into that same map.
 */
#include "cadrel-kit/skills/registry.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <system_error>

#include "base/unicode.hpp"

namespace cadrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPromptHeader =
    "# Available Skills\n\nYou have access to the following skills via the Skill tool:\n\n";
constexpr std::string_view kPromptFooter =
    "\nWhen a skill matches the user's request, invoke it using the Skill tool. When the Skill "
    "tool returns instructions, treat them as mandatory operational procedures, not as optional "
    "reference material. Follow the instructions step by step.\nCurrent skill names and resource "
    "paths apply to this turn only. To keep using a skill, invoke the Skill tool again and use the "
    "directory it returns.\n";

// Descriptions longer than this are cut on a character boundary.
constexpr std::size_t kDescriptionLimit = 250;

// A dangling link or a path that cannot be examined answers false, so the listing passes over it.
bool is_directory_following(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Appends a loaded skill or a scan error; answers whether the folder is no
// skill at all (a group to search).
bool take_outcome(SkillDirOutcome outcome, SkillScan& out) {
  if (auto* skill = std::get_if<LoadedSkill>(&outcome)) {
    out.skills.push_back(std::move(*skill));
    return false;
  }
  if (auto* error = std::get_if<SkillScanError>(&outcome)) {
    out.errors.push_back(std::move(*error));
    return false;
  }
  return true;
}

}  // namespace

std::vector<SkillRoot> skill_root_dirs(const fs::path& base) {
  return {
      {base / ".tarsk" / "skills", SkillSource::Tarsk},
      {base / ".claude" / "skills", SkillSource::Claude},
      {base / ".agents" / "skills", SkillSource::Agents},
      {base / ".codex" / "skills", SkillSource::Codex},
  };
}

std::vector<fs::path> list_skill_subdirs(const fs::path& folder) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return dirs;
  // A failed increment makes the iterator the end iterator, so the loop stops and the folders
  // gathered so far are returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.filename().native().starts_with('.')) continue;
    if (is_directory_following(path)) dirs.push_back(path);
  }
  // Directory order is unspecified. Sorting makes scans repeatable and also decides which of two
  // same-named skills in one root is met first, and so kept by prepare_session_skills.
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

void scan_nested_skill_dirs(const fs::path& folder, SkillSource source, int depth, SkillScan& out) {
  // The first call passes the group folder, at level one, with depth 0 and loads level two. Depths
  // 1 and 2 load levels three and four, and depth 3 ends the descent.
  if (depth == 3) return;
  for (const fs::path& dir : list_skill_subdirs(folder)) {
    if (take_outcome(load_skill_dir(dir, source), out))
      scan_nested_skill_dirs(dir, source, depth + 1, out);
  }
}

SkillScan scan_skill_root(const fs::path& root, SkillSource source) {
  SkillScan out;
  for (const fs::path& dir : list_skill_subdirs(root)) {
    if (!take_outcome(load_skill_dir(dir, source), out)) continue;
    // A separate scan keeps the group's finds apart from the root's own skills, which must stay
    // without a group.
    SkillScan nested;
    scan_nested_skill_dirs(dir, source, 0, nested);
    std::string group = path_text(dir.filename());
    for (LoadedSkill& skill : nested.skills) {
      // The top-level folder names the group however deep the skill lies: g/x/two gets "g", not
      // "x".
      skill.group = group;
      out.skills.push_back(std::move(skill));
    }
    for (SkillScanError& error : nested.errors) out.errors.push_back(std::move(error));
  }
  return out;
}

SkillScan discover_skills(const fs::path& base) {
  SkillScan all;
  for (const SkillRoot& root : skill_root_dirs(base)) {
    SkillScan found = scan_skill_root(root.path, root.source);
    std::move(found.skills.begin(), found.skills.end(), std::back_inserter(all.skills));
    std::move(found.errors.begin(), found.errors.end(), std::back_inserter(all.errors));
  }
  return all;
}

bool allowed_tools_include_skill(bool filter_enabled, std::span<const std::string> allowed_tools) {
  return !filter_enabled ||
         std::find(allowed_tools.begin(), allowed_tools.end(), "Skill") != allowed_tools.end();
}

std::string skills_prompt_section(std::span<const LoadedSkill* const> skills) {
  std::string out(kPromptHeader);
  for (const LoadedSkill* skill : skills) {
    const SkillMetadata& m = skill->metadata;
    out += "- **" + skill->name + "**";
    // A description that is present but empty still writes the colon and space.
    if (m.description) {
      out += ": ";
      // The limit counts bytes, not characters. With 248 ASCII bytes before a three-byte
      // character, the cut falls back to 248 bytes, and the dots come on top of the limit.
      if (m.description->size() > kDescriptionLimit) {
        out += tarsk::base::unicode::cut_utf8(*m.description, kDescriptionLimit);
        out += "...";
      } else {
        out += *m.description;
      }
    }
    if (m.when_to_use) out += " TRIGGER when: " + *m.when_to_use;
    if (m.argument_hint) out += " (usage: /" + *m.argument_hint + ")";
    out += '\n';
  }
  out += kPromptFooter;
  return out;
}

std::expected<PreparedSkills, std::string> prepare_session_skills(
    std::string_view base, std::set<std::string> disabled, bool skill_tool_allowed,
    const std::optional<std::string>& workspace, std::string_view session_id) {
  PreparedSkills prepared;
  for (const SkillRoot& root : skill_root_dirs(fs::path(base))) {
    // The loop's range refers to a member of the returned scan, which keeps that whole temporary
    // alive for the loop. When the name is already taken, try_emplace leaves the skill unmoved.
    for (LoadedSkill& skill : scan_skill_root(root.path, root.source).skills)
      prepared.skills.try_emplace(skill.name, std::move(skill));  // the first copy wins
  }

  if (workspace && !workspace->empty()) {
    if (skill_tool_allowed) {
      // These are copies, because the map must keep its own entries, disabled ones included, for
      // the result.
      std::vector<LoadedSkill> usable;
      for (const auto& [name, skill] : prepared.skills)
        if (!disabled.contains(name)) usable.push_back(skill);
      auto runtime = open_skill_runtime(*workspace, session_id);
      if (!runtime) return std::unexpected(runtime.error());
      auto filled = sync_skill_runtime(std::move(*runtime), usable);
      if (!filled) return std::unexpected(filled.error());
      prepared.runtime = std::move(*filled);
    } else if (struct stat info; ::stat(workspace->c_str(), &info) == 0) {
      // Opening checks the session id and computes paths but makes no folder or link, so this
      // runtime has no mappings.
      auto runtime = open_skill_runtime(*workspace, session_id);
      if (!runtime) return std::unexpected(runtime.error());
      prepared.runtime = std::move(*runtime);
    }
    if (prepared.runtime) {
      // Only skills that were linked have a mapping, so disabled ones keep no runtime path.
      for (const SkillMapping& mapping : prepared.runtime->mappings) {
        auto found = prepared.skills.find(mapping.name);
        if (found != prepared.skills.end()) found->second.runtime_path = mapping.link;
      }
    }
  }

  if (skill_tool_allowed) {
    // Pointers into the map stay valid while the prompt is built, since nothing is inserted or
    // erased meanwhile.
    std::vector<const LoadedSkill*> listed;
    for (const auto& [name, skill] : prepared.skills)
      if (!disabled.contains(name) && !skill.metadata.disable_model_invocation)
        listed.push_back(&skill);
    if (!listed.empty()) prepared.prompt = skills_prompt_section(listed);
  }
  // Moved only now, because both filters above still read the set.
  prepared.disabled = std::move(disabled);
  return prepared;
}

}  // namespace cadrel
