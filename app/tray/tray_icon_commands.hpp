#pragma once

// The commands of the custom tray picture. Each answers the `TrayIconStatus`
// object, keys in this order: revision, trayIconFileId, applied,
// useAsAppIcon, appIconState ("default", "applied", "deferred"), error,
// warnings.
//   get_tray_icon_status                    under the runtime's mutex only
//   set_custom_tray_icon {data, mimeType}   base64 of a PNG, JPEG or WebP file
//   reset_tray_icon                         back to the built-in picture
//   set_tray_icon_app_scope {enabled}       whether the windows' icon follows
// A change takes the tray icon runtime's mutex, then the stored-file lock,
// and holds both to its answer. Its settings rows, the new stored file's
// record and the clean-up of the old record are one transaction; the new
// picture is applied to the tray and the windows before that transaction
// commits, and put back when a later step fails. An old picture's file goes
// after the commit ("tray_icon_cleanup_failed" when it cannot). Every change
// is announced with `tarsk:tray-icon-changed` carrying the same object
// ("tray_icon_notification_failed" when the event cannot be sent). Log lines
// use the target `tarsk_lib::commands::tray_icon`.

#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

inline constexpr std::string_view kTrayIconChangedEvent = "tarsk:tray-icon-changed";

std::vector<CommandSpec> tray_icon_commands();

}  // namespace tarsk::app
