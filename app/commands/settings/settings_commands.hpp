#pragma once

// The settings commands: `get_settings` and `save_settings` for the whole
// settings record, and the multi-model column layout commands
// (multi_model_layout_commands.hpp).
//
// `get_settings` answers the stored record as one object of all 152 keys in
// declaration order, with the four path settings (`backup_dir`,
// `gateway_ssl_cert_path`, `gateway_ssl_key_path`, `agent_workspace_root`)
// expanded from their placeholders.
//
// `save_settings` takes the record as its `settings` argument (an object by
// key or an array by position, read by the settings model's reader: missing
// keys take their defaults, not their stored values), checks it, stores it
// with the four path settings in portable form, and then brings the running
// program in line (settings_follow_ups.hpp). Once stored it succeeds:
//   {"saved": true, "warnings": []}      // or ["tray_create_failed"] /
//                                        //    ["tray_icon_update_failed"]
// The record's two width modes, `tray_icon_file_id` and
// `use_tray_icon_as_app_icon` are written by their own commands and are left
// as stored, whatever the submitted record holds.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::core {
struct AppSettings;
}  // namespace tarsk::core

namespace tarsk::app {

std::vector<CommandSpec> settings_commands();

// True when `proxy_type`, `proxy_address` or `proxy_port` differ (an unset
// value differs from an empty text).
bool proxy_settings_changed(const core::AppSettings& a, const core::AppSettings& b);

}  // namespace tarsk::app
