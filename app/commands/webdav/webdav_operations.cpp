/*
 * Fills a default-built limits record field by field from the environment, anew on each call, so
 * the defaults themselves stay with the record's type.
 */
#include "app/commands/webdav/webdav_operations.hpp"

#include "app/commands/backup/remote_time_limits.hpp"

namespace tarsk::app {

core::WebDavTimeLimits webdav_time_limits() {
  core::WebDavTimeLimits limits;
  limit_from_environment("TARSK_WEBDAV_REQUEST_LIMIT_MS", limits.request_limit);
  limit_from_environment("TARSK_WEBDAV_STALL_WINDOW_MS", limits.stall_window);
  limit_from_environment("TARSK_WEBDAV_RATE_FLOOR_WINDOW_MS", limits.rate_floor_window);
  return limits;
}

}  // namespace tarsk::app
