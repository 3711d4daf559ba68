/*
 * Handles the skill commands: each handler reads its arguments, fetches the state it needs and
 * returns JSON or an error, with TRY ending the handler at the first failure. Listing, lookup and
 * inspection rescan the profile folder and combine the result with the stored per-name switches.
 * Removal resolves a folder, checks it and then deletes it, all under the lock that installs
 * share. The opening commands hand a folder to the desktop.
 */
#include "app/commands/skills/skill_commands.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/commands/skills/skill_catalogue.hpp"
#include "app/commands/skills/skill_files_state.hpp"
#include "app/commands/skills/skill_install.hpp"
#include "app/commands/skills/skill_manifest.hpp"
#include "app/commands/skills/skill_marketplace.hpp"
#include "app/commands/skills/skill_removal.hpp"
#include "app/commands/skills/skill_roots.hpp"
#include "app/state/app_state.hpp"
#include "cadrel-kit/skills/callability.hpp"
#include "cadrel-kit/skills/registry.hpp"
#include "core/repo/settings_store.hpp"
#include "core/repo/skill_states.hpp"
#include "platform/opener.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;

CommandResult toggle_skill(CommandContext& ctx) {
  const std::string name = TRY(ctx.string("name"));
  const bool enabled = TRY(ctx.boolean("enabled"));
  auto state = TRY(ctx.app_state());
  // Stored by name without looking for a matching skill, so a switch can exist before its folder
  // does or after it is gone.
  TRY(core::set_skill_enabled(state->db, name, enabled));
  return CommandOutput();
}

CommandResult list_skills(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const fs::path profile = TRY(skill_profile_dir());
  const cadrel::SkillScan scan = cadrel::discover_skills(profile);
  const std::set<std::string> disabled = TRY(core::load_skill_states(state->db));
  Json skills = Json::array();
  for (const cadrel::LoadedSkill& skill : scan.skills) {
    skills.push_back(skill_info_json(skill, disabled));
  }
  return skills;
}

CommandResult get_skill(CommandContext& ctx) {
  const std::string name = TRY(ctx.string("name"));
  const std::optional<std::string> source_path = TRY(ctx.optional_string("sourcePath"));
  auto state = TRY(ctx.app_state());
  const fs::path profile = TRY(skill_profile_dir());
  const cadrel::SkillScan scan = cadrel::discover_skills(profile);

  // Points into `scan.skills`, so `scan` must stay alive and unchanged until the reply is built.
  const cadrel::LoadedSkill* chosen = nullptr;
  for (const cadrel::LoadedSkill& skill : scan.skills) {
    // A given path decides alone and the name is then not compared. Without one, the first copy in
    // discovery order wins.
    const bool match = source_path
                           ? same_path_components(cadrel::path_text(skill.path), *source_path)
                           : skill.name == name;
    if (match) {
      chosen = &skill;
      break;
    }
  }
  // Answered before the switches are read, so an unknown skill gives this message even when the
  // database fails.
  if (chosen == nullptr) return std::unexpected(CommandError("Skill '" + name + "' not found"));

  const std::set<std::string> disabled = TRY(core::load_skill_states(state->db));
  const fs::path folder = chosen->path.parent_path();
  Json detail = Json::object();
  detail["info"] = skill_info_json(*chosen, disabled);
  detail["content"] = chosen->body;
  detail["files"] = skill_folder_entries(folder);
  const auto manifest = read_skill_manifest(folder);
  // A default `Json()` is null, so a folder without a readable manifest still has the `manifest`
  // key.
  detail["manifest"] = manifest ? stored_skill_manifest_json(*manifest) : Json();
  return detail;
}

CommandResult inspect_skills(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // Settings and switches are read before the profile folder is looked up, so a bad stored setting
  // is the error reported first.
  const core::AppSettings settings = TRY(core::load_settings(state->db));
  const bool skill_tool_allowed = cadrel::allowed_tools_include_skill(
      settings.agent_allowed_tools_enabled, settings.agent_allowed_tools);
  const std::set<std::string> disabled = TRY(core::load_skill_states(state->db));
  const fs::path profile = TRY(skill_profile_dir());
  // The scan runs right here: command tasks are already on worker threads.
  try {
    return Json(cadrel::inspection_report_json(
        cadrel::inspect_skill_callability(profile, disabled, skill_tool_allowed)));
  } catch (const std::exception& e) {
    return std::unexpected(CommandError(std::string("Failed to inspect skills: ") + e.what()));
  }
}

// Follows links, so a dangling link counts as absent; a failed lookup does too.
bool exists_following(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

CommandResult uninstall_skill(CommandContext& ctx) {
  const std::string name = TRY(ctx.string("name"));
  const std::optional<std::string> source_path = TRY(ctx.optional_string("sourcePath"));
  auto files = TRY(ctx.state<SkillFilesState>());
  // Taken before the folder is resolved and held until it is deleted, so no other holder of this
  // lock can change the folder between the checks and the removal.
  std::lock_guard lock(files->lock);
  fs::path folder;
  if (!source_path) {
    // Without a path only the tarsk root is considered; a copy in another root has to be named by
    // `sourcePath`.
    folder = TRY(skill_root_for_target("tarsk")) / name;
  } else {
    std::error_code ec;
    // A path to a folder means that folder; anything else, such as ".../pdf/SKILL.md", means the
    // folder holding it. The parent is worked out from the text, so this also holds for a file
    // that is already gone.
    if (fs::is_directory(*source_path, ec)) {
      folder = *source_path;
    } else {
      auto parent = path_parent(*source_path);
      if (!parent) return std::unexpected(CommandError("Invalid skill source path"));
      folder = std::move(*parent);
    }
  }
  if (!exists_following(folder)) {
    return std::unexpected(CommandError("Skill '" + name + "' not found in ~/.tarsk/skills/"));
  }
  // Must come before the deletion: `name` and `sourcePath` are caller text and may lead to a root
  // itself or outside the roots, which this call refuses.
  TRY(ensure_removable_skill_dir(folder));
  TRY(remove_skill_dir(folder));
  return CommandOutput();
}

CommandResult uninstall_skill_group(CommandContext& ctx) {
  const std::string group = TRY(ctx.string("group"));
  const std::optional<std::string> source = TRY(ctx.optional_string("source"));
  auto files = TRY(ctx.state<SkillFilesState>());
  std::lock_guard lock(files->lock);
  const std::vector<ManagedSkillRoot> roots = TRY(managed_skill_roots());
  for (const ManagedSkillRoot& root : roots) {
    // Only a known root key narrows the search. An unknown one such as "Tarsk" is ignored, and all
    // roots are tried in order.
    if (source && is_skill_root_key(*source) && root.key != *source) continue;
    const fs::path folder = root.path / group;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    // A refusal here ends the command; later roots holding the same group are not tried.
    TRY(ensure_removable_skill_dir(folder));
    TRY(remove_skill_dir(folder));
    return CommandOutput();
  }
  return std::unexpected(CommandError("Skill group '" + group + "' not found"));
}

CommandResult install_skill_command(CommandContext& ctx) {
  const std::string source = TRY(ctx.string("source"));
  const std::optional<std::string> target = TRY(ctx.optional_string("target"));
  auto files = TRY(ctx.state<SkillFilesState>());
  // The lock is passed on rather than taken here, which leaves `install_skill` to choose when to
  // hold it.
  std::string installed = TRY(install_skill(source, target, files->lock));
  return Json(std::move(installed));
}

CommandResult search_marketplace(CommandContext& ctx) {
  const std::string query = TRY(ctx.string("query"));
  const std::optional<std::string> source = TRY(ctx.optional_string("source"));
  return TRY(search_skill_marketplace(query, source));
}

CommandResult check_skill_updates_command(CommandContext&) { return TRY(check_skill_updates()); }

CommandResult open_folder(const fs::path& folder) {
  std::error_code ec;
  // A relative folder is resolved against the working directory first; if that fails, the folder
  // is opened as given.
  const fs::path absolute = folder.is_absolute() ? folder : fs::absolute(folder, ec);
  auto opened = platform::open_path(ec ? folder : absolute);
  if (!opened) return std::unexpected(CommandError("Failed to open directory: " + opened.error()));
  return CommandOutput();
}

CommandResult open_skill_dir(CommandContext& ctx) {
  const std::string path = TRY(ctx.string("path"));
  std::error_code ec;
  fs::path folder = path;
  if (!fs::is_directory(folder, ec)) {
    // With no parent, as for "", the path itself is kept and the existence check below reports it.
    if (auto parent = path_parent(path)) folder = std::move(*parent);
  }
  if (!exists_following(folder)) {
    return std::unexpected(CommandError("Directory does not exist: " + cadrel::path_text(folder)));
  }
  return open_folder(folder);
}

CommandResult open_skills_dir(CommandContext&) {
  const fs::path root = TRY(skill_root_for_target("tarsk"));
  std::error_code ec;
  // A root that already exists is no error, so `ec` is set only when the folder cannot be made.
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(CommandError(cadrel::os_error_text(ec.value())));
  return open_folder(root);
}

}  // namespace

// The strings are the names callers use. The two handlers ending in `_command` are registered
// without that ending, since the plain names belong to the functions they call.
std::vector<CommandSpec> skill_commands() {
  return {
      task_command("toggle_skill", toggle_skill),
      task_command("list_skills", list_skills),
      task_command("get_skill", get_skill),
      task_command("inspect_skills", inspect_skills),
      task_command("install_skill", install_skill_command),
      task_command("search_marketplace", search_marketplace),
      task_command("check_skill_updates", check_skill_updates_command),
      task_command("uninstall_skill", uninstall_skill),
      task_command("uninstall_skill_group", uninstall_skill_group),
      task_command("open_skill_dir", open_skill_dir),
      task_command("open_skills_dir", open_skills_dir),
  };
}

}  // namespace tarsk::app
