#pragma once

#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One stored setting: its key and its value text. Most keys are fields of
// the settings record, whose values are JSON text (plain text for strings);
// the keys below are rows of their own, written and read as plain text and
// ignored by the settings record.
struct SettingRow {
  std::string key;
  std::string value;
};

template <>
struct entity::EntityDef<SettingRow> {
  static constexpr std::string_view table = "settings";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("key", &SettingRow::key), column("value", &SettingRow::value)};
};

namespace setting_keys {

// Time of the last backup run to that target: UTC, RFC 3339 with "+00:00".
inline constexpr std::string_view kWebdavLastSyncTime = "webdav_last_sync_time";
inline constexpr std::string_view kS3LastSyncTime = "s3_last_sync_time";
// Outcome of that run: "success" or "failed".
inline constexpr std::string_view kWebdavLastSyncStatus = "webdav_last_sync_status";
inline constexpr std::string_view kS3LastSyncStatus = "s3_last_sync_status";
inline constexpr std::string_view kSyncStatusSuccess = "success";
inline constexpr std::string_view kSyncStatusFailed = "failed";

// Remote-backup secrets, encrypted with the master key.
inline constexpr std::string_view kWebdavPasswordEncrypted = "webdav_password_encrypted";
inline constexpr std::string_view kS3AccessKeyIdEncrypted = "s3_access_key_id_encrypted";
inline constexpr std::string_view kS3SecretAccessKeyEncrypted = "s3_secret_access_key_encrypted";
inline constexpr std::string_view kS3SessionTokenEncrypted = "s3_session_token_encrypted";

// "builtin_mcp:<server id>:enabled" holds "true" or "false"; only "true"
// counts as on, and without a row the server's built-in default applies.
inline constexpr std::string_view kBuiltinMcpPrefix = "builtin_mcp:";
inline constexpr std::string_view kBuiltinMcpEnabledSuffix = ":enabled";
inline std::string builtin_mcp_enabled(std::string_view server_id) {
  std::string key(kBuiltinMcpPrefix);
  key += server_id;
  key += kBuiltinMcpEnabledSuffix;
  return key;
}

// "multi_model_column_width:<provider id>:<model id>" holds the width in
// pixels of that model's column in the multi-model view, a decimal integer
// in [kMultiModelColumnWidthMin, kMultiModelColumnWidthMax]. Provider ids
// containing ':' are refused by the writer, so the first ':' after the
// prefix ends the provider id.
inline constexpr std::string_view kMultiModelColumnWidthPrefix = "multi_model_column_width:";
inline constexpr int kMultiModelColumnWidthMin = 320;
inline constexpr int kMultiModelColumnWidthMax = 10000;
inline std::string multi_model_column_width(std::string_view provider_id,
                                            std::string_view model_id) {
  std::string key(kMultiModelColumnWidthPrefix);
  key += provider_id;
  key += ':';
  key += model_id;
  return key;
}

}  // namespace setting_keys

}  // namespace tarsk::core
