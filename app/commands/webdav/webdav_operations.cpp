#include "app/commands/webdav/webdav_operations.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "app/commands/backup/remote_time_limits.hpp"

namespace tarsk::app {
namespace {

struct WebDavOperations {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::stop_source> running;
};

WebDavOperations& webdav_operations() {
  static WebDavOperations instance;
  return instance;
}

}  // namespace

WebDavOperation::WebDavOperation() {
  WebDavOperations& all = webdav_operations();
  const std::lock_guard lock(all.mutex);
  id_ = all.next_id++;
  all.running.emplace(id_, source_);
}

WebDavOperation::~WebDavOperation() {
  WebDavOperations& all = webdav_operations();
  const std::lock_guard lock(all.mutex);
  all.running.erase(id_);
}

std::size_t cancel_webdav_operations() {
  std::vector<std::stop_source> stopped;
  {
    WebDavOperations& all = webdav_operations();
    const std::lock_guard lock(all.mutex);
    for (const auto& [id, source] : all.running) stopped.push_back(source);
  }
  // Outside the lock: a stop runs the cancels of the requests under way.
  for (std::stop_source& source : stopped) source.request_stop();
  return stopped.size();
}

core::WebDavTimeLimits webdav_time_limits() {
  core::WebDavTimeLimits limits;
  limit_from_environment("TARSK_WEBDAV_REQUEST_LIMIT_MS", limits.request_limit);
  limit_from_environment("TARSK_WEBDAV_STALL_WINDOW_MS", limits.stall_window);
  return limits;
}

}  // namespace tarsk::app
