#pragma once

// Removing skill folders from the managed roots. Before anything is
// deleted, the folder's resolved location (links followed) must lie strictly
// inside one of the roots, with no hidden component between the root and
// it; the deletion itself never follows a link, so a link inside a skill
// folder, or a link standing for the folder, goes without its target.

#include <expected>
#include <filesystem>
#include <string>

namespace tarsk::app {

// Succeeds when `dir` may be removed. Errors, in the order checked:
//   "Skill directory does not exist: {dir}"  (not an existing folder)
//   the operating system's text              (it cannot be resolved)
//   "Refusing to remove a skills root directory"
//   "Refusing to remove a hidden skills directory"
//   "Skill directory is outside managed skills roots: {resolved dir}"
// Roots are resolved in their fixed order and those that cannot be (missing
// ones) are passed over; the first root holding the folder decides.
std::expected<void, std::string> ensure_removable_skill_dir(const std::filesystem::path& dir);

// Deletes `dir` with everything inside it, links removed as links. The
// error is the operating system's text; what was deleted stays deleted.
std::expected<void, std::string> remove_skill_dir(const std::filesystem::path& dir);

}  // namespace tarsk::app
