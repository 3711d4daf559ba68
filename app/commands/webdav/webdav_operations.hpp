#pragma once

// The WebDAV commands under way, each with a stop of its own
// (app/commands/backup/remote_operations.hpp), so that
// `cancel_webdav_operations` can stop a request that stalls instead of
// waiting out its time limit. The sync loop's runs are not among them:
// `restart_webdav_sync` stops those.
//
// Also the WebDAV client's time limits, which tests may shorten through the
// environment (docs/environment.md): TARSK_WEBDAV_REQUEST_LIMIT_MS,
// TARSK_WEBDAV_STALL_WINDOW_MS and TARSK_WEBDAV_RATE_FLOOR_WINDOW_MS, each a
// positive number of milliseconds; any other value keeps the default.

#include <cstddef>

#include "app/commands/backup/remote_operations.hpp"
#include "core/backup/webdav_client.hpp"

namespace tarsk::app {

class WebDavOperation : public RemoteOperation {
 public:
  WebDavOperation() : RemoteOperation(RemoteService::WebDav) {}
};

// Stops every operation registered now; how many there were.
inline std::size_t cancel_webdav_operations() {
  return cancel_remote_operations(RemoteService::WebDav);
}

core::WebDavTimeLimits webdav_time_limits();

}  // namespace tarsk::app
