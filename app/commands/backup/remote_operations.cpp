/*
 * Holds two separate process-wide tables, each with its own mutex: the operations that can be
 * cancelled, and one turn flag for each service. A RemoteOperation is listed from construction to
 * destruction, and a RemoteRunTurn keeps its service's flag set for its lifetime. The two do not
 * touch each other: taking a turn registers nothing, and a cancel frees no turn.
 */
#include "app/commands/backup/remote_operations.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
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

// Whether a run of each service holds its turn.
struct RunTurns {
  std::mutex mutex;
  std::condition_variable_any freed;
  bool webdav = false;
  bool s3 = false;

  bool& held(RemoteService service) { return service == RemoteService::WebDav ? webdav : s3; }
};

RunTurns& run_turns() {
  static RunTurns turns;
  return turns;
}

}  // namespace

RemoteOperation::RemoteOperation(RemoteService service) {
  RemoteOperations& all = remote_operations();
  const std::lock_guard lock(all.mutex);
  id_ = all.next_id++;
  // The entry's copies share their stop states with the members, so a stop requested through the
  // table shows in token() and cleanup_token().
  all.running.emplace(id_, Registered{service, source_, cleanup_});
}

RemoteOperation::~RemoteOperation() {
  RemoteOperations& all = remote_operations();
  const std::lock_guard lock(all.mutex);
  all.running.erase(id_);
}

std::size_t cancel_remote_operations(RemoteService service) {
  // Copies keep the stop states alive even if an operation unregisters between the unlock and the
  // requests.
  std::vector<std::stop_source> stopped;
  {
    RemoteOperations& all = remote_operations();
    const std::lock_guard lock(all.mutex);
    for (const auto& [id, operation] : all.running) {
      if (operation.service != service) continue;
      // The first cancel picks the operation's own stop, the next its clean-up. A third requests
      // the clean-up's stop again without effect, yet still counts the operation: with one running
      // and one already stopped, the result is 2.
      stopped.push_back(operation.source.stop_requested() ? operation.cleanup : operation.source);
    }
  }
  // Outside the lock: a stop runs the cancels of the requests under way.
  for (std::stop_source& source : stopped) source.request_stop();
  return stopped.size();
}

std::optional<RemoteRunTurn> RemoteRunTurn::try_take(RemoteService service) {
  RunTurns& turns = run_turns();
  const std::lock_guard lock(turns.mutex);
  if (turns.held(service)) return std::nullopt;
  turns.held(service) = true;
  return RemoteRunTurn(service);
}

std::optional<RemoteRunTurn> RemoteRunTurn::wait(RemoteService service,
                                                 const std::stop_token& stop) {
  RunTurns& turns = run_turns();
  std::unique_lock lock(turns.mutex);
  // The wait returns the predicate's value, so false means stop was requested while the turn was
  // still held. The lock is held again here, so no other run can take the turn before the flag is
  // set.
  if (!turns.freed.wait(lock, stop, [&] { return !turns.held(service); })) return std::nullopt;
  turns.held(service) = true;
  return RemoteRunTurn(service);
}

RemoteRunTurn::~RemoteRunTurn() {
  // A moved-from turn has no service; without this check, its destruction would free a turn that
  // the new owner still holds.
  if (!service_) return;
  RunTurns& turns = run_turns();
  {
    const std::lock_guard lock(turns.mutex);
    turns.held(*service_) = false;
  }
  // Waiters of both services share this condition, so all are woken: a single wake-up could go to
  // an S3 waiter when the WebDAV turn was freed.
  turns.freed.notify_all();
}

}  // namespace tarsk::app
