#pragma once

// The automatic local backup settings as the interface sends and receives
// them: {"enabled", "intervalHours", "maxCount", "backupDir"}, in this
// order. Each stands for one field of the settings record
// (`auto_backup_enabled`, `auto_backup_interval_hours`,
// `auto_backup_max_count`, `backup_dir`).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/error.hpp"

namespace tarsk::core {

struct AutoBackupSettings {
  bool enabled = false;
  std::uint32_t interval_hours = 24;
  std::uint32_t max_count = 10;
  // Absent, or a folder path (absolute when the shell sends it).
  std::optional<std::string> backup_dir;

  bool operator==(const AutoBackupSettings&) const = default;
};

// Reads the record sent by the interface: keys matched exactly (others
// ignored), `enabled`, `intervalHours` and `maxCount` required, `backupDir`
// absent or null for none, a key given twice refused ("duplicate field"),
// whole numbers of 0 to 4294967295 only. The array form [enabled,
// intervalHours, maxCount, backupDir] is read too; fewer than four values:
// "invalid length n, expected struct AutoBackupSettings with 4 elements",
// more: "invalid length n, expected fewer elements in array".
base::json::ReadResult<AutoBackupSettings> read_auto_backup_settings(
    const nlohmann::ordered_json& value);

// The object's compact text; `backupDir` null when absent.
std::string auto_backup_settings_json(const AutoBackupSettings& settings);

}  // namespace tarsk::core
