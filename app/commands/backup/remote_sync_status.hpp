#pragma once

// The status of a remote target's last backup run, as `get_webdav_sync_status`
// and `get_s3_sync_status` answer it: {"lastSyncTime", "lastSyncStatus"}, in
// this order, each the stored text of its row, or null without the row.
// The first failed read ends it with its error.

#include <string_view>

#include "app/dispatch/dispatcher.hpp"
#include "core/db.hpp"

namespace tarsk::app {

CommandResult remote_sync_status(const core::DbPool& db, std::string_view time_key,
                                 std::string_view status_key);

}  // namespace tarsk::app
