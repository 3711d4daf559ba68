#pragma once

// The S3 backup commands built so far. None emits an event.
//
//   get_s3_sync_status {}   -> {lastSyncTime, lastSyncStatus}, each the text
//                              of `s3_last_sync_time` / `s3_last_sync_status`
//                              or null without the row

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> s3_commands();

}  // namespace tarsk::app
