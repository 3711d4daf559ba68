/*
 * Checks that a skill folder may be deleted, and deletes it in a separate call. The check compares
 * fully resolved paths, and the deletion does not run the check itself, so a caller has to run the
 * check first and stop on its error.
 */
#include "app/commands/skills/skill_removal.hpp"

#include <system_error>

#include "app/commands/skills/skill_roots.hpp"
#include "base/result.hpp"
#include "cadrel-kit/skills/loader.hpp"

namespace tarsk::app {

namespace fs = std::filesystem;

std::expected<void, std::string> ensure_removable_skill_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return std::unexpected("Skill directory does not exist: " + cadrel::path_text(dir));
  }
  const fs::path resolved = fs::canonical(dir, ec);
  if (ec) return std::unexpected(cadrel::os_error_text(ec.value()));

  const std::vector<ManagedSkillRoot> roots = TRY(managed_skill_roots());
  for (const ManagedSkillRoot& root : roots) {
    const fs::path resolved_root = fs::canonical(root.path, ec);
    if (ec) continue;
    if (resolved == resolved_root) {
      return std::unexpected(std::string("Refusing to remove a skills root directory"));
    }
    auto inside = resolved.begin();
    bool contained = true;
    // Compares whole components, so /r/skills-old does not count as inside /r/skills. Afterwards
    // `inside` points at the first component below the root; a folder shallower than the root runs
    // out first and fails.
    for (const fs::path& part : resolved_root) {
      if (inside == resolved.end() || *inside != part) {
        contained = false;
        break;
      }
      ++inside;
    }
    if (!contained) continue;
    // Starts below the root, so the dot in a root such as .claude is not held against the folder.
    for (; inside != resolved.end(); ++inside) {
      if (inside->native().starts_with('.')) {
        return std::unexpected(std::string("Refusing to remove a hidden skills directory"));
      }
    }
    return {};
  }
  return std::unexpected("Skill directory is outside managed skills roots: " +
                         cadrel::path_text(resolved));
}

std::expected<void, std::string> remove_skill_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(cadrel::os_error_text(ec.value()));
  return {};
}

}  // namespace tarsk::app
