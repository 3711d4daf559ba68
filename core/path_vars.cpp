#include "core/path_vars.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/result.hpp"
#include "core/db.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kTarget = "tarsk_core::path_vars";

// The settings whose values are paths, in the order the start-up pass visits
// them. Their values are stored as plain text, not JSON-quoted.
constexpr std::array<std::string_view, 4> kPathSettingKeys = {
    "backup_dir", "gateway_ssl_cert_path", "gateway_ssl_key_path", "agent_workspace_root"};

std::string normalise_separators(std::string_view text, PathStyle style) {
  std::string out(text);
  if (style == PathStyle::Windows) std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

// The data folder's text: the profile joined with ".tarsk".
std::string data_folder(const std::string& profile, PathStyle style) {
  std::string out = profile;
  if (out.empty() || !is_separator(out.back(), style)) {
    out += style == PathStyle::Windows ? '\\' : '/';
  }
  out += ".tarsk";
  return out;
}

Result<std::optional<std::string>> read_setting(const DbPool& pool, std::string_view key) {
  auto lease = TRY(pool.acquire());
  auto stmt = TRY(lease->prepare(
      "SELECT \"settings\".\"value\" FROM \"settings\" WHERE \"settings\".\"key\" = ?1"));
  TRY(stmt.bind_all(key));
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(stmt.get_text("value")));
}

Result<void> write_setting(const DbPool& pool, std::string_view key, std::string_view value) {
  auto lease = TRY(pool.acquire());
  TRY(
      lease->run("INSERT INTO \"settings\" (\"key\", \"value\") VALUES (?1, ?2) "
                 "ON CONFLICT (\"key\") DO UPDATE SET \"value\" = \"excluded\".\"value\"",
                 key, value));
  return {};
}

struct ManifestPath {
  std::string id;
  std::optional<std::string> file_path;
};

Result<std::vector<ManifestPath>> read_manifest_paths(const DbPool& pool) {
  auto lease = TRY(pool.acquire());
  auto stmt =
      TRY(lease->prepare("SELECT \"backup_manifests\".\"id\", \"backup_manifests\".\"file_path\" "
                         "FROM \"backup_manifests\""));
  std::vector<ManifestPath> rows;
  while (TRY(stmt.step())) {
    ManifestPath row;
    row.id = TRY(stmt.get_text("id"));
    row.file_path = TRY(stmt.get_optional_text("file_path"));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<void> write_manifest_path(const DbPool& pool, const std::string& id,
                                 const std::string& file_path) {
  auto lease = TRY(pool.acquire());
  TRY(lease->run(
      "UPDATE \"backup_manifests\" SET \"file_path\" = ?1 WHERE \"backup_manifests\".\"id\" = ?2",
      file_path, id));
  return {};
}

bool needs_migration(std::string_view value) {
  return !value.empty() && value.find("{{") == std::string_view::npos;
}

}  // namespace

PathFolders current_path_folders() {
  PathFolders folders;
  if (auto profile = user_profile_dir()) folders.profile = profile->string();
  if (auto root = documents_root()) folders.documents_root = root->string();
  return folders;
}

std::optional<std::string> replace_path_prefix(std::string_view path, std::string_view folder,
                                               std::string_view placeholder, PathStyle style) {
  std::string normal_path = normalise_separators(path, style);
  std::string normal_folder = normalise_separators(folder, style);
  while (!normal_folder.empty() && normal_folder.back() == '/') normal_folder.pop_back();
  // The root folder (or no folder) would take in every absolute path.
  if (normal_folder.empty()) return std::nullopt;

  if (normal_path == normal_folder) return std::string(placeholder);
  if (normal_path.size() > normal_folder.size() && normal_path.starts_with(normal_folder) &&
      normal_path[normal_folder.size()] == '/') {
    std::string out(placeholder);
    out.append(normal_path, normal_folder.size());
    return out;
  }
  return std::nullopt;
}

std::string make_portable_path(std::string_view path) {
  if (path.empty()) return std::string();
  return make_portable_path(path, current_path_folders());
}

std::string make_portable_path(std::string_view path, const PathFolders& folders, PathStyle style) {
  if (path.empty() || !folders.profile) return std::string(path);
  if (auto portable = replace_path_prefix(path, data_folder(*folders.profile, style),
                                          kTarskHomePlaceholder, style)) {
    return *std::move(portable);
  }
  if (folders.documents_root) {
    if (auto portable =
            replace_path_prefix(path, *folders.documents_root, kDocumentsPlaceholder, style)) {
      return *std::move(portable);
    }
  }
  if (auto portable = replace_path_prefix(path, *folders.profile, kHomePlaceholder, style)) {
    return *std::move(portable);
  }
  return std::string(path);
}

std::string expand_path_vars(std::string_view path) {
  if (path.empty() || !path.starts_with("{{")) return std::string(path);
  return expand_path_vars(path, current_path_folders());
}

std::string expand_path_vars(std::string_view path, const PathFolders& folders, PathStyle style) {
  if (path.empty() || !folders.profile) return std::string(path);

  std::string base;
  std::string_view rest;
  if (path.starts_with(kTarskHomePlaceholder)) {
    base = data_folder(*folders.profile, style);
    rest = path.substr(kTarskHomePlaceholder.size());
  } else if (path.starts_with(kDocumentsPlaceholder)) {
    if (!folders.documents_root) return std::string(path);
    base = *folders.documents_root;
    rest = path.substr(kDocumentsPlaceholder.size());
  } else if (path.starts_with(kHomePlaceholder)) {
    base = *folders.profile;
    rest = path.substr(kHomePlaceholder.size());
  } else {
    return std::string(path);
  }

  std::string tail(rest);
  if (style == PathStyle::Windows) std::replace(tail.begin(), tail.end(), '/', '\\');
  return base + tail;
}

void migrate_path_settings(const DbPool& pool) {
  const PathFolders folders = current_path_folders();

  for (std::string_view key : kPathSettingKeys) {
    auto stored = read_setting(pool, key);
    if (!stored || !*stored) continue;
    const std::string& old_value = **stored;
    if (!needs_migration(old_value)) continue;
    std::string new_value = make_portable_path(old_value, folders);
    if (new_value == old_value) continue;
    if (auto written = write_setting(pool, key, new_value); written) {
      base::log::info(kTarget, "path_vars: migrated '{}': {} → {}", key, old_value, new_value);
    } else {
      base::log::warn(kTarget, "path_vars: failed to migrate setting '{}': {}", key,
                      written.error().display());
    }
  }

  auto manifests = read_manifest_paths(pool);
  if (!manifests) return;
  for (const auto& row : *manifests) {
    if (!row.file_path || !needs_migration(*row.file_path)) continue;
    std::string portable = make_portable_path(*row.file_path, folders);
    if (portable == *row.file_path) continue;
    if (auto written = write_manifest_path(pool, row.id, portable); !written) {
      base::log::warn(kTarget, "path_vars: failed to migrate backup manifest path: {}",
                      written.error().display());
    }
  }
}

}  // namespace tarsk::core
