#pragma once

// The WebDAV commands under way (a connection check, a manual backup, a
// listing, a restore's listing and download, a deletion), each with a stop
// of its own, so that `cancel_webdav_operations` can stop a request that
// stalls instead of waiting out its time limit. The sync loop's runs are not
// among them: `restart_webdav_sync` stops those.
//
// Also the WebDAV client's time limits, which tests may shorten through the
// environment (docs/environment.md): TARSK_WEBDAV_REQUEST_LIMIT_MS and
// TARSK_WEBDAV_STALL_WINDOW_MS, each a positive number of milliseconds; any
// other value keeps the default.

#include <cstddef>
#include <cstdint>
#include <stop_token>

#include "core/backup/webdav_client.hpp"

namespace tarsk::app {

// One command's registration; it ends when the value goes.
class WebDavOperation {
 public:
  WebDavOperation();
  ~WebDavOperation();
  WebDavOperation(const WebDavOperation&) = delete;
  WebDavOperation& operator=(const WebDavOperation&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  std::uint64_t id_;
  std::stop_source source_;
};

// Stops every operation registered now; how many there were.
std::size_t cancel_webdav_operations();

core::WebDavTimeLimits webdav_time_limits();

}  // namespace tarsk::app
