/*
 * Sorts tool calls by risk and decides whether the paths a call names stay where it may go.
 * check_tool_permission_scope gathers those paths from the JSON input and puts each through the
 * skill runtime rules, if a runtime is given, then through the working directory rules, if
 * confinement is asked for; the first refusal ends the check and its text is the error.
 * workspace_confinement builds what a tool call carries in its context, so that the folder held
 * there still counts when names are exchanged after the check. The name tables are lower case, so
 * the public functions that consult them lower-case the tool name first.
 */
#include "agent/permission.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/path_resolution.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "cadrel-kit/tools/file_io.hpp"

namespace tarsk::agent {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Matches the whole name and is case-sensitive, where contains() accepts a part of it.
template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An exact match here makes a call Execute and lets it through the scope check before any path is
// collected.
constexpr std::array<std::string_view, 4> kShellNames = {"bash", "shell", "execute", "run_command"};

// Tools whose calls name paths, by lower-cased name: the file tools (among
// them the engine's Read, Write, Edit, NotebookEdit and LSP), the search
// tools, the glob tools and EnterWorktree (its folder). Every path-bearing
// key present in such a call is checked, whichever of them the tool reads.
constexpr std::array<std::string_view, 16> kFileTools = {
    "read",        "edit",         "write",     "create",       "delete",     "rename",
    "listdir",     "list_dir",     "read_file", "edit_file",    "write_file", "create_file",
    "delete_file", "notebookedit", "lsp",       "enterworktree"};
// Kept apart from the glob tools because the "pattern" of these calls is not checked as a path.
constexpr std::array<std::string_view, 3> kSearchTools = {"grep", "ripgrep", "search"};
constexpr std::array<std::string_view, 2> kGlobTools = {"glob", "glob_search"};
// The order here is the order in which paths are checked, and so decides which refusal is reported
// when several would apply.
constexpr std::array<std::string_view, 5> kPathKeys = {"path", "file_path", "file", "notebook_path",
                                                       "new_path"};

bool takes_paths(std::string_view name) {
  return one_of(name, kFileTools) || one_of(name, kSearchTools) || one_of(name, kGlobTools);
}

// The paths a call names, in key order; a path-bearing key whose value is
// not text is refused, so that no decoy passes the check while the tool
// reads another key.
std::expected<std::vector<std::string>, std::string> collect_paths(std::string_view name,
                                                                   const Json& input) {
  std::vector<std::string> paths;
  // An empty list means there is nothing to judge, and the scope check then accepts the call.
  if (!input.is_object() || !takes_paths(name)) return paths;
  for (std::string_view key : kPathKeys) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    if (!it->is_string())
      return std::unexpected(fmt::format("Path argument '{}' must be text", key));
    paths.push_back(it->get<std::string>());
  }
  if (one_of(name, kGlobTools)) {
    for (std::string_view key : {"pattern", "glob"}) {
      auto it = input.find(key);
      if (it == input.end() || !it->is_string()) continue;
      std::string base = glob_literal_base(it->get<std::string>());
      if (!base.empty()) paths.push_back(std::move(base));
    }
  }
  return paths;
}

// Absolute (joined onto `cwd` when relative), with "." dropped and ".."
// removing the component before it.
fs::path normalize_lexically(const fs::path& path, const fs::path& cwd) {
  // Works on the text alone and follows no links. With cwd "/ws", "a/./../b/" becomes "/ws/b".
  const fs::path absolute = path.is_absolute() ? path : cwd / path;
  fs::path out;
  for (const auto& part : absolute) {
    if (part == ".") continue;
    if (part == "..") {
      // At the root there is nothing left to remove, so "/.." stays "/".
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    // A trailing slash shows up as an empty last part; dropping it makes "/ws/" and "/ws" compare
    // equal.
    if (part.empty()) continue;
    out /= part;
  }
  return out;
}

bool is_within(const fs::path& path, const fs::path& base) {
  return base::path_is_within(path, base);
}

// Where the path leads: its canonical form, or for a missing path the file
// creating it would create (links followed, dangling ones included).
std::optional<fs::path> canonical_or_ancestor(const fs::path& path) {
  auto reached = base::follow_path_links(path);
  if (!reached) return std::nullopt;
  return std::move(*reached);
}

// Expects a lower-cased name. The partial matches take in names such as "notebookedit", which is
// not in the list. The result drives both the read-only rule for skills and the hard link test.
bool is_write_call(std::string_view name) {
  // A worktree is a folder the tool creates.
  static constexpr std::array<std::string_view, 14> kWriteNames = {
      "edit",   "move",   "write",     "mkdir",      "patch",       "create",      "delete",
      "rename", "remove", "edit_file", "write_file", "create_file", "delete_file", "enterworktree"};
  return one_of(name, kWriteNames) || contains(name, "write") || contains(name, "edit") ||
         contains(name, "delete") || contains(name, "patch");
}

// Passed ends the judging of that path, since a skill's source may lie outside the working
// directory and would be refused there. NotRuntimePath hands the path on to the working directory
// check.
enum class RuntimeCheck { NotRuntimePath, Passed };

// Judges paths of the form root/marker/session/skill/rest, where the marker is
// kSkillsRuntimeDirName and the root is the runtime's base folder or the working directory. Such a
// path is readable only for this session and a mapped skill whose link is still as recorded.
std::expected<RuntimeCheck, std::string> check_skill_runtime(
    const std::string& raw, const fs::path& cwd, bool write,
    const cadrel::SessionSkillRuntime& runtime) {
  const fs::path normalized = normalize_lexically(raw, cwd);
  const std::string shown = normalized.string();
  std::vector<fs::path> parts(normalized.begin(), normalized.end());
  auto marker = std::find(parts.begin(), parts.end(), fs::path(cadrel::kSkillsRuntimeDirName));

  bool runtime_path = false;
  if (marker != parts.end()) {
    fs::path prefix;
    for (auto it = parts.begin(); it != marker; ++it) prefix /= *it;
    const fs::path base = normalize_lexically(runtime.base_dir, cwd);
    const fs::path work = normalize_lexically(cwd, cwd);
    // The marker name alone is not enough: a folder of the same name elsewhere is an ordinary
    // path.
    runtime_path = prefix == base || prefix == work;
  }

  if (!runtime_path) {
    // A write can also reach a skill through the real location of its source folder or through
    // some other link, so the resolved target is compared with each source.
    if (write) {
      if (auto resolved = canonical_or_ancestor(normalized)) {
        for (const auto& skill : runtime.skills) {
          std::error_code ec;
          fs::path source = fs::weakly_canonical(skill.source_dir, ec);
          // If the source cannot be resolved, the path as recorded is still compared rather than
          // the skill being passed over.
          if (ec) source = skill.source_dir;
          if (is_within(*resolved, source)) {
            return std::unexpected("Mapped skill files are read-only: " + shown);
          }
        }
      }
    }
    return RuntimeCheck::NotRuntimePath;
  }

  if (write) return std::unexpected("Skill runtime directory is read-only: " + shown);

  // For marker/s1/docs/a/b.md this holds s1, docs, a, b.md: the session at 0, the skill at 1, and
  // the path within the skill from 2 on.
  const std::vector<fs::path> after(marker + 1, parts.end());
  if (after.empty())
    return std::unexpected(fmt::format("Skill runtime root '{}' is not readable", shown));
  if (after[0] != runtime.session_id) {
    return std::unexpected(
        fmt::format("Skill runtime path '{}' belongs to another session", shown));
  }
  // The session's own folder may be read without naming a skill.
  if (after.size() == 1) return RuntimeCheck::Passed;
  const std::string skill_name = after[1].string();
  if (skill_name.empty() || skill_name == "." || skill_name == ".." ||
      skill_name.find('/') != std::string::npos) {
    return std::unexpected(fmt::format("Invalid skill runtime path '{}'", shown));
  }
  auto skill = std::find_if(runtime.skills.begin(), runtime.skills.end(),
                            [&](const cadrel::MappedSkill& s) { return s.name == skill_name; });
  if (skill == runtime.skills.end()) {
    return std::unexpected(
        fmt::format("Skill runtime path '{}' is not mapped for this session", shown));
  }

  std::error_code ec;
  const std::string link = skill->link_path.string();
  // is_symlink looks at the link itself and is_directory at what it leads to, so both are needed
  // to refuse a plain folder put in the link's place as well as a link to a missing target.
  if (!fs::is_symlink(skill->link_path, ec) || !fs::is_directory(skill->link_path, ec)) {
    return std::unexpected(
        fmt::format("Skill mapping '{}' is missing or is not a directory link", link));
  }
  // Compares the target stored in the link, without resolving either side, so a link redirected
  // since the mapping was made is refused.
  const fs::path target = fs::read_symlink(skill->link_path, ec);
  if (ec || target != skill->source_dir) {
    return std::unexpected(fmt::format("Skill mapping '{}' no longer points to '{}'", link,
                                       skill->source_dir.string()));
  }
  const fs::path directory = fs::canonical(skill->link_path, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Skill mapping '{}' is missing or is not a directory link", link));
  }
  // The rest of the path is rebuilt on the resolved skill folder and its links are followed, so a
  // link within the skill that leads out of it is refused.
  fs::path inside = directory;
  for (std::size_t i = 2; i < after.size(); ++i) inside /= after[i];
  const auto resolved = canonical_or_ancestor(inside);
  if (!resolved || !is_within(*resolved, directory)) {
    return std::unexpected(
        fmt::format("Path '{}' escapes skill directory '{}'", shown, directory.string()));
  }
  return RuntimeCheck::Passed;
}

// A path that does not exist yet, whose folder lies inside: where creating
// it would really create a file. A dangling link (at the end or on the way)
// or a ".." after a missing folder can lead out.
std::expected<void, std::string> leads_inside(const std::string& raw, const fs::path& absolute,
                                              const fs::path& work) {
  auto reached = base::follow_path_links(absolute);
  if (!reached)
    return std::unexpected(
        fmt::format("Cannot resolve path '{}': {}", raw, reached.error().message()));
  if (is_within(*reached, work)) return {};
  return std::unexpected(
      fmt::format("Path '{}' resolves to '{}' which is outside working directory '{}'", raw,
                  reached->string(), work.string()));
}

// `held`: the working folder as the run started, judged against instead of
// what `cwd` leads to now.
std::expected<void, std::string> check_workspace(const std::string& raw, const std::string& cwd,
                                                 const std::filesystem::path* held) {
  std::error_code ec;
  // With a held folder nothing is resolved here and ec stays clear, so the error test below
  // applies only to the cwd lookup.
  const fs::path work = held != nullptr ? *held : fs::canonical(cwd, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Cannot resolve working directory '{}': {}", cwd, ec.message()));
  }
  const std::string work_text = work.string();
  // An empty path joins to the working directory itself and is judged as that folder.
  const fs::path absolute = fs::path(raw).is_absolute() ? fs::path(raw) : fs::path(cwd) / raw;

  // exists() follows links, so a dangling link counts as missing and is handled by the steps
  // below.
  if (fs::exists(absolute, ec)) {
    const fs::path canonical = fs::canonical(absolute, ec);
    if (ec) return std::unexpected(fmt::format("Cannot resolve path '{}': {}", raw, ec.message()));
    if (is_within(canonical, work)) return {};
    return std::unexpected(
        fmt::format("Path '{}' resolves to '{}' which is outside working directory '{}'", raw,
                    canonical.string(), work_text));
  }

  const fs::path parent = absolute.parent_path();
  if (parent.empty() || parent == absolute) {
    return std::unexpected(fmt::format("Invalid path: '{}'", raw));
  }
  if (fs::exists(parent, ec)) {
    const fs::path canonical = fs::canonical(parent, ec);
    if (ec) {
      return std::unexpected(fmt::format("Cannot resolve parent of '{}': {}", raw, ec.message()));
    }
    // The parent being inside does not settle it: if ws/new is a link to a missing /other/f, the
    // parent is ws, yet creating the file would make /other/f.
    if (is_within(canonical, work)) return leads_inside(raw, absolute, work);
    return std::unexpected(
        fmt::format("Parent of '{}' resolves outside working directory '{}'", raw, work_text));
  }
  // Climbs to the nearest folder that exists. For ws/a/b/c.txt with a missing, the parent is
  // ws/a/b, and ws/a and then ws are tried. The root is its own parent, which is what ends a climb
  // that finds nothing.
  fs::path ancestor = parent;
  for (;;) {
    fs::path up = ancestor.parent_path();
    if (up.empty() || up == ancestor) {
      return std::unexpected(fmt::format("Cannot verify path '{}' against working directory", raw));
    }
    ancestor = std::move(up);
    if (fs::exists(ancestor, ec)) break;
  }
  const fs::path canonical = fs::canonical(ancestor, ec);
  if (ec) return std::unexpected(fmt::format("Cannot resolve ancestor: {}", ec.message()));
  if (is_within(canonical, work)) return leads_inside(raw, absolute, work);
  return std::unexpected(
      fmt::format("Path '{}' is outside working directory '{}'", raw, work_text));
}

}  // namespace

// Unknown or empty text gives Default, so a misspelt mode never widens what is allowed to
// AcceptEdits or FullAccess.
PermissionMode parse_permission_mode(std::string_view text) {
  if (text == "accept_edits") return PermissionMode::AcceptEdits;
  if (text == "full_access") return PermissionMode::FullAccess;
  return PermissionMode::Default;
}

std::string_view risk_label(ToolRiskClass risk) {
  switch (risk) {
    case ToolRiskClass::ReadOnly:
      return "read_only";
    case ToolRiskClass::Write:
      return "write";
    // Mcp has no label of its own and is shown as "execute".
    case ToolRiskClass::Mcp:
    case ToolRiskClass::Execute:
      return "execute";
  }
  return "execute";
}

// The first match wins, so the order matters: "mcp__x__write_file" is Mcp, not Write, and a name
// holding both "run" and "edit" is Execute. Partial matches reach widely: "prune" contains "run"
// and is Execute too.
ToolRiskClass classify_tool_risk(std::string_view tool_name) {
  const std::string name = base::unicode::unicode_lower(tool_name);
  if (name.size() >= 5 && name.starts_with("mcp__")) return ToolRiskClass::Mcp;
  if (one_of(name, kShellNames)) return ToolRiskClass::Execute;
  if (contains(name, "exec") || contains(name, "run") || contains(name, "bash") ||
      contains(name, "shell")) {
    return ToolRiskClass::Execute;
  }
  // The worktree tools create and force-remove branches and folders outside
  // the working directory: they are writes, not reads.
  static constexpr std::array<std::string_view, 15> kWriteNames = {
      "edit",       "move",        "write",       "patch",         "mkdir",
      "create",     "delete",      "rename",      "remove",        "edit_file",
      "write_file", "create_file", "delete_file", "enterworktree", "exitworktree"};
  if (one_of(name, kWriteNames)) return ToolRiskClass::Write;
  if (contains(name, "write") || contains(name, "edit") || contains(name, "create") ||
      contains(name, "delete") || contains(name, "patch")) {
    return ToolRiskClass::Write;
  }
  // A name that matches nothing above counts as a read, so a new tool that changes things must
  // match one of the earlier tests.
  return ToolRiskClass::ReadOnly;
}

// Returns null when the folder cannot be opened or its path cannot be read back, so callers must
// test the result before relying on it.
std::shared_ptr<const cadrel::PathConfinement> workspace_confinement(
    const std::string& cwd, const cadrel::SessionSkillRuntime* runtime) {
  // The folder is opened first and its path read from what was opened, so
  // the path and the descriptor name one folder whatever is renamed.
  auto folder =
      std::make_shared<base::UniqueFd>(::open(cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder->get() < 0) return nullptr;
  auto work = cadrel::descriptor_path(folder->get());
  if (!work) return nullptr;
  auto confinement = std::make_shared<cadrel::PathConfinement>();
  confinement->working_directory = std::move(*work);
  // The confinement shares ownership of the descriptor, which therefore stays open as long as the
  // confinement does.
  confinement->folder = std::move(folder);
  if (runtime != nullptr) {
    std::error_code ec;
    // Skill sources may lie outside the working directory, so they are listed as readable in
    // resolved form. One that cannot be resolved is left out; ec is set afresh by each call, so it
    // does not affect the next skill.
    for (const auto& skill : runtime->skills) {
      fs::path source = fs::canonical(skill.source_dir, ec);
      if (!ec) confinement->readable.push_back(std::move(source));
    }
  }
  return confinement;
}

// True when a write call names an existing regular file with more than one hard link, as writing
// it would change it under its other names as well.
bool names_linked_file(std::string_view tool_name, const nlohmann::ordered_json& input,
                       const std::string& cwd) {
  const std::string name = base::unicode::unicode_lower(tool_name);
  if (!is_write_call(name)) return false;
  auto paths = collect_paths(name, input);
  // Malformed path arguments are not reported here; check_tool_permission_scope refuses them with
  // a message.
  if (!paths) return false;
  for (const std::string& path : *paths) {
    const fs::path absolute = fs::path(path).is_absolute() ? fs::path(path) : fs::path(cwd) / path;
    struct stat info {};
    // stat follows symbolic links, so the file reached is the one counted. The regular file test
    // is needed because folders commonly have a link count above 1. A missing file fails stat and
    // has no other names.
    if (::stat(absolute.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1)
      return true;
  }
  return false;
}

// Must agree with collect_paths on which keys are checked for which tools; a key added to one has
// to be covered by the other.
bool scope_checks_key(std::string_view tool_name, std::string_view key) {
  const std::string name = base::unicode::unicode_lower(tool_name);
  if (!takes_paths(name)) return false;
  if (one_of(key, kPathKeys)) return true;
  return one_of(name, kGlobTools) && (key == "pattern" || key == "glob");
}

std::string glob_literal_base(std::string_view pattern) {
  std::string base;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    // find returns npos for the last segment, and min turns that into the end of the pattern.
    const std::size_t end = std::min(pattern.find('/', start), pattern.size());
    const std::string_view segment = pattern.substr(start, end - start);
    if (segment.find_first_of("*?[{") != std::string_view::npos) break;
    // The separator depends on `first`, not on whether base is empty, so an absolute pattern keeps
    // its leading slash: "/srv/x*" has the segments "", "srv" and "x*", and gives "/srv".
    if (!first) base += '/';
    base += segment;
    if (end == pattern.size()) break;
    start = end + 1;
  }
  return base;
}

std::expected<void, std::string> check_tool_permission_scope(
    std::string_view tool_name, const nlohmann::ordered_json& input, const std::string& cwd,
    const cadrel::SessionSkillRuntime* runtime, bool confine_to_workspace,
    const cadrel::PathConfinement* held) {
  const std::string name = base::unicode::unicode_lower(tool_name);
  if (one_of(name, kShellNames)) return {};
  const bool write = is_write_call(name);
  auto paths = collect_paths(name, input);
  if (!paths) return std::unexpected(std::move(paths.error()));
  for (const std::string& path : *paths) {
    if (runtime != nullptr) {
      // Runs before the working directory check because a valid skill path resolves to the skill's
      // source, which that check could refuse.
      auto checked = check_skill_runtime(path, fs::path(cwd), write, *runtime);
      if (!checked) return std::unexpected(std::move(checked.error()));
      if (*checked == RuntimeCheck::Passed) continue;
    }
    if (confine_to_workspace) {
      // With a held confinement the path is judged against the folder recorded there, even if cwd
      // has since come to lead elsewhere.
      auto inside = check_workspace(path, cwd, held ? &held->working_directory : nullptr);
      if (!inside) return inside;
    }
  }
  return {};
}

}  // namespace tarsk::agent
