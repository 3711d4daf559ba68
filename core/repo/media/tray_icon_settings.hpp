#pragma once

// The custom tray icon's two settings rows, read and written by key (not
// through the settings record): `tray_icon_file_id` names the stored file of
// the custom picture (the stored-file code must never delete it) and
// `use_tray_icon_as_app_icon` says whether the windows' icon follows it.

#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core {

inline constexpr std::string_view kTrayIconFileIdKey = "tray_icon_file_id";
inline constexpr std::string_view kTrayIconAppScopeKey = "use_tray_icon_as_app_icon";

// The stored-file id of the custom tray icon: the row `tray_icon_file_id`
// read as JSON. No row and JSON null give none, a JSON string gives the id;
// anything else is Validation "Invalid tray icon reference: {reader's
// message}". Runs on the caller's connection (inside its transaction when
// one is open).
Result<std::optional<std::string>> load_tray_icon_settings(base::sqlite::Connection& conn);

// Whether the windows' icon follows the custom tray image: no row gives
// false; a value that is not a JSON boolean is Validation "Invalid tray icon
// app scope: {reader's message}".
Result<bool> load_tray_icon_app_scope(base::sqlite::Connection& conn);

// Inserts the row (key, JSON value text), or replaces the value of the row
// with that key, on the caller's connection (its open transaction).
Result<void> write_setting_row(base::sqlite::Connection& conn, std::string_view key,
                               std::string_view json_value);

}  // namespace tarsk::core
