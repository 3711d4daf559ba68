#pragma once

// Skill commands over the four managed skill roots (skill_roots.hpp). Skills
// live only in folders and are rescanned on every call; the only stored
// state is the per-name switch in `skill_states`. Every command is a task
// command. No events.
//
//   toggle_skill {name, enabled}          -> null (no check that the skill exists)
//   list_skills {}                        -> [SkillInfo], every copy in discovery order
//   get_skill {name, sourcePath?}         -> {info, content, files, manifest};
//                                            "Skill '{name}' not found"
//   inspect_skills {}                     -> the callability report
//                                            ({items, scanErrors, skillToolAllowed});
//                                            "Failed to inspect skills: {what}"
//   install_skill {source, target?}        -> "name, name, ..." (skill_install.hpp)
//   search_marketplace {query, source?}    -> [SkillMarketplaceEntry] (skill_marketplace.hpp)
//   check_skill_updates {}                 -> [{name, currentCommit, latestCommit, sourceRef}]
//   uninstall_skill {name, sourcePath?}   -> null; "Skill '{name}' not found in ~/.tarsk/skills/"
//   uninstall_skill_group {group, source?} -> null; "Skill group '{group}' not found"
//   open_skill_dir {path}                 -> null; "Directory does not exist: {folder}"
//   open_skills_dir {}                    -> null (creates the tarsk root first)
//
// Installs and removals take the lock of the registered SkillFilesState.
// Opening failures: "Failed to open directory: {opener's text}". Without a
// profile folder the scans fail with "Could not determine home directory".

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> skill_commands();

}  // namespace tarsk::app
