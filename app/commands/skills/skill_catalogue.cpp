/*
 * Turns discovered skills into the JSON records sent to the interface and holds the path rules
 * used to find and remove them. The path comparison and the parent lookup both split their text
 * with one helper, so they agree on which separators and "." pieces count. That work is purely
 * textual and never touches the disk; only the folder listing does. Nothing is kept between calls.
 */
#include "app/commands/skills/skill_catalogue.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json/value.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;

// Gives JSON null unless the front matter's metadata is an object holding a string under `key`.
// Numbers are not converted, so `version: 2` comes out as null.
Json metadata_string(const cadrel::SkillMetadata& metadata, const char* key) {
  if (!metadata.metadata || !(*metadata.metadata)->is_object()) return nullptr;
  const Json& map = **metadata.metadata;
  const auto found = map.find(key);
  if (found == map.end() || !found->is_string()) return nullptr;
  return *found;
}

// Components as compared: non-empty pieces between "/", "." dropped after
// the first; an absolute path starts with "/".
std::vector<std::string_view> compared_components(std::string_view path) {
  // The pieces are views into `path`, so the caller's text must outlive the result.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t start = 0;
  // `<=` allows one last pass at the very end: "a/" yields "a" and then an empty piece, which is
  // dropped, and `substr` accepts a start equal to the size.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && !(piece == "." && !out.empty())) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

}  // namespace

Json skill_info_json(const cadrel::LoadedSkill& skill, const std::set<std::string>& disabled) {
  const cadrel::SkillMetadata& m = skill.metadata;
  Json info = Json::object();
  info["name"] = skill.name;
  info["description"] = m.description.value_or("");
  info["author"] = metadata_string(m, "author");
  info["version"] = metadata_string(m, "version");
  info["source"] = cadrel::skill_source_label(skill.source);
  info["sourcePath"] = cadrel::path_text(skill.path);
  // The switch is looked up by name alone, so it covers every copy of a skill.
  info["enabled"] = !disabled.contains(skill.name);
  info["hasUpdate"] = false;
  info["userInvocable"] = m.user_invocable;
  info["argumentHint"] = base::json::optional_json(m.argument_hint);
  info["whenToUse"] = base::json::optional_json(m.when_to_use);
  info["group"] = base::json::optional_json(skill.group);
  return info;
}

bool same_path_components(std::string_view a, std::string_view b) {
  return compared_components(a) == compared_components(b);
}

std::optional<std::filesystem::path> path_parent(std::string_view path) {
  std::vector<std::string_view> parts = compared_components(path);
  const bool absolute = !parts.empty() && parts.front() == "/";
  // An absolute path counts its "/" as a component, so it needs two to have a parent: "/a" gives
  // "/", while "/" gives none.
  if (parts.size() <= (absolute ? 1u : 0u)) return std::nullopt;
  parts.pop_back();
  std::string parent;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "/") {
      parent = "/";
      continue;
    }
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += parts[i];
  }
  return std::filesystem::path(parent);
}

std::vector<std::string> skill_folder_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(cadrel::path_text(it->path().filename()));
  }
  return names;
}

}  // namespace tarsk::app
