/*
 * Rewrites stored absolute paths into the portable form of make_portable_path, first in four
 * settings and then in the backup manifests. It is best effort: nothing is returned, a failed
 * write is logged as a warning, and the remaining values are still tried. Values containing "{{"
 * are skipped, so repeated runs leave them alone.
 */
#include "core/repo/path_settings_migration.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/result.hpp"
#include "core/entity/backup_manifests.hpp"
#include "core/entity/entity.hpp"
#include "core/path_vars.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kTarget = "tarsk_core::path_vars";

// The settings whose values are paths, in the order the start-up pass visits
// them. Their values are stored as plain text, not JSON-quoted.
constexpr std::array<std::string_view, 4> kPathSettingKeys = {
    "backup_dir", "gateway_ssl_cert_path", "gateway_ssl_key_path", "agent_workspace_root"};

// "{{" anywhere in the value, not just at its start, marks it as already portable.
bool needs_migration(std::string_view value) {
  return !value.empty() && value.find("{{") == std::string_view::npos;
}

}  // namespace

void migrate_path_settings(const DbPool& pool) {
  const PathFolders folders = current_path_folders();

  for (std::string_view key : kPathSettingKeys) {
    auto stored = get_setting(pool, key);
    // A failed read and a missing row are both passed over without a log entry.
    if (!stored || !*stored) continue;
    // Rows hold the store's encoding; only a text value is a path.
    base::json::Json decoded = decode_setting_value(key, **stored);
    if (!decoded.is_string()) continue;
    const std::string old_value = decoded.get<std::string>();
    if (!needs_migration(old_value)) continue;
    std::string new_value = make_portable_path(old_value, folders);
    // A path that make_portable_path leaves as it was causes no write and no log line.
    if (new_value == old_value) continue;
    auto written = set_setting(pool, key, encode_setting_value(key, base::json::Json(new_value)));
    if (written) {
      base::log::info(kTarget, "path_vars: migrated '{}': {} → {}", key, old_value, new_value);
    } else {
      base::log::warn(kTarget, "path_vars: failed to migrate setting '{}': {}", key,
                      written.error().display());
    }
  }

  // The lease is taken only after the settings loop, whose store calls work on the pool
  // themselves.
  auto lease = pool.acquire();
  if (!lease) return;
  auto manifests = entity::find<BackupManifestRow>().all(**lease);
  if (!manifests) return;
  for (const auto& row : *manifests) {
    if (!row.file_path || !needs_migration(*row.file_path)) continue;
    std::string portable = make_portable_path(*row.file_path, folders);
    if (portable == *row.file_path) continue;
    // Only file_path is set; the other columns stay unchanged.
    auto written =
        entity::update(**lease, entity::Active<BackupManifestRow>::unchanged(row).set(
                                    &BackupManifestRow::file_path, std::optional(portable)));
    if (!written) {
      base::log::warn(kTarget, "path_vars: failed to migrate backup manifest path: {}",
                      written.error().display());
    }
  }
}

}  // namespace tarsk::core
