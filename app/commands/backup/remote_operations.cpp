#include "app/commands/backup/remote_operations.hpp"

#include <chrono>
#include <map>
#include <utility>
#include <vector>

namespace tarsk::app {
namespace {

struct Registered {
  RemoteService service;
  std::stop_source source;
  std::stop_source cleanup;
};

struct RemoteOperations {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Registered> running;
};

RemoteOperations& remote_operations() {
  static RemoteOperations instance;
  return instance;
}

std::timed_mutex& run_turn(RemoteService service) {
  static std::timed_mutex webdav;
  static std::timed_mutex s3;
  return service == RemoteService::WebDav ? webdav : s3;
}

}  // namespace

RemoteOperation::RemoteOperation(RemoteService service) {
  RemoteOperations& all = remote_operations();
  const std::lock_guard lock(all.mutex);
  id_ = all.next_id++;
  all.running.emplace(id_, Registered{service, source_, cleanup_});
}

RemoteOperation::~RemoteOperation() {
  RemoteOperations& all = remote_operations();
  const std::lock_guard lock(all.mutex);
  all.running.erase(id_);
}

std::size_t cancel_remote_operations(RemoteService service) {
  std::vector<std::stop_source> stopped;
  {
    RemoteOperations& all = remote_operations();
    const std::lock_guard lock(all.mutex);
    for (const auto& [id, operation] : all.running) {
      if (operation.service != service) continue;
      stopped.push_back(operation.source.stop_requested() ? operation.cleanup : operation.source);
    }
  }
  // Outside the lock: a stop runs the cancels of the requests under way.
  for (std::stop_source& source : stopped) source.request_stop();
  return stopped.size();
}

std::optional<RemoteRunTurn> RemoteRunTurn::try_take(RemoteService service) {
  std::unique_lock lock(run_turn(service), std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return RemoteRunTurn(std::move(lock));
}

std::optional<RemoteRunTurn> RemoteRunTurn::wait(RemoteService service,
                                                 const std::stop_token& stop) {
  std::unique_lock lock(run_turn(service), std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(100))) {
    if (stop.stop_requested()) return std::nullopt;
  }
  if (stop.stop_requested()) return std::nullopt;
  return RemoteRunTurn(std::move(lock));
}

}  // namespace tarsk::app
