#pragma once

// The custom tray icon's settings row as the stored-file code needs it: the
// stored file the tray icon uses must never be deleted.

#include <optional>
#include <string>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// The settings row naming the custom tray icon's stored file.
inline constexpr std::string_view kTrayIconFileIdKey = "tray_icon_file_id";

// The stored-file id of the custom tray icon: the row `tray_icon_file_id`
// read as JSON. No row and JSON null give none, a JSON string gives the id;
// anything else is Validation "Invalid tray icon reference: {reader's
// message}". Runs on the caller's connection (inside its transaction when
// one is open).
Result<std::optional<std::string>> load_tray_icon_settings(base::sqlite::Connection& conn);

}  // namespace tarsk::core
