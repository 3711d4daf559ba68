/*
 * Converts the automatic backup settings between their record and JSON. Reading goes through a
 * constant member table, while writing spells out the same keys by hand, so a renamed or added
 * field has to be changed in both places.
 */
#include "core/types/auto_backup_settings.hpp"

#include "base/json/record_table.hpp"
#include "base/json/writer.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;

// The order of the members is also the order of the array form. The minimum of 4 makes that form
// give `backupDir` explicitly, although the object form may omit it.
constexpr auto kAutoBackupSettingsTable =
    json::record_table<AutoBackupSettings>(
        "AutoBackupSettings",
        {
            json::member<&AutoBackupSettings::enabled, json::read_bool>({"enabled", true}),
            json::member<&AutoBackupSettings::interval_hours, json::read_u32>(
                {"intervalHours", true}),
            json::member<&AutoBackupSettings::max_count, json::read_u32>({"maxCount", true}),
            json::member<&AutoBackupSettings::backup_dir, json::read_optional_string>(
                {"backupDir"}),
        })
        .array_minimum(4);

}  // namespace

base::json::ReadResult<AutoBackupSettings> read_auto_backup_settings(
    const nlohmann::ordered_json& value) {
  return kAutoBackupSettingsTable.read(value);
}

std::string auto_backup_settings_json(const AutoBackupSettings& settings) {
  json::JsonTextWriter out;
  out.begin_object();
  out.key("enabled");
  out.boolean(settings.enabled);
  out.key("intervalHours");
  out.number_unsigned(settings.interval_hours);
  out.key("maxCount");
  out.number_unsigned(settings.max_count);
  out.key("backupDir");
  // The key is written either way, so the object has the same four keys whether or not a folder is
  // set.
  if (settings.backup_dir) {
    out.string(*settings.backup_dir);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

}  // namespace tarsk::core
