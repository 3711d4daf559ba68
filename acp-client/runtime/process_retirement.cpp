/*
 * Ends agent processes and takes them out of the runtime's session map and warm pool, and keeps
 * the one shared runtime instance. Code that needs several locks takes them in the order launch,
 * sessions, warm, with the reservation or retiring lock innermost. Handles are moved out of the
 * maps under those locks and mostly cleaned up or dropped once the locks are released. A launch
 * that evicted a pool entry ends in one of two ways: the entry is offered back to the pool, or its
 * process is ended.
 */
#include <nlohmann/json.hpp>

#include "acp-client/runtime/acp_runtime.hpp"

namespace tarsk::acp {
namespace {

std::mutex& runtime_instance_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<AcpRuntime>& runtime_instance() {
  static std::shared_ptr<AcpRuntime> instance;
  return instance;
}

}  // namespace

// The qualified name picks the free function; the bare name would mean the member being
// initialized.
AcpRuntime::AcpRuntime() : pending_interactions(acp::pending_interactions()) {}

// After an earlier shutdown both maps are empty, so this second run finds nothing to end.
AcpRuntime::~AcpRuntime() { shutdown(); }

void AcpRuntime::shutdown() {
  std::vector<AgentProcess> bindings;
  std::vector<AgentProcess> pooled;
  {
    std::lock_guard launch(launch_lock);
    std::lock_guard sessions(session_processes_mutex);
    std::lock_guard warm(warm_processes_mutex);
    for (auto& [key, handle] : session_processes) bindings.push_back(std::move(handle));
    for (auto& [key, handle] : warm_processes) pooled.push_back(std::move(handle));
    // The loops above left moved-from handles behind, so the maps are emptied before another
    // thread can take the locks.
    session_processes.clear();
    warm_processes.clear();
  }
  for (auto& handle : bindings) {
    // The flag is set before the abort, so code that runs because of the abort already finds it
    // set.
    handle.process()->closing->store(true);
    handle.process()->abort();
    clean_up_binding(*this, std::move(handle));
  }
  for (auto& handle : pooled) {
    handle.process()->closing->store(true);
    handle.process()->abort();
  }
}

void AcpRuntime::close() {
  closed_.store(true);
  {
    std::lock_guard lock(launches_mutex);
    // Only asks the launches to stop and waits for none; the lock is released before shutdown
    // takes the launch lock.
    for (auto& [key, launch] : launches) launch.request_stop();
  }
  shutdown();
}

std::shared_ptr<AcpRuntime> acp_runtime() {
  std::lock_guard lock(runtime_instance_mutex());
  auto& instance = runtime_instance();
  if (!instance) instance = std::make_shared<AcpRuntime>();
  return instance;
}

void reset_acp_runtime_for_testing() {
  std::shared_ptr<AcpRuntime> old;
  {
    std::lock_guard lock(runtime_instance_mutex());
    // Leaves null behind, so the next acp_runtime() builds a fresh runtime.
    old = std::exchange(runtime_instance(), nullptr);
  }
  if (old) old->shutdown();
}

void shutdown_acp_runtime_at_exit() {
  std::shared_ptr<AcpRuntime> instance;
  {
    std::lock_guard lock(runtime_instance_mutex());
    // Copied, not taken out: a later acp_runtime() gets this closed runtime instead of starting a
    // new one.
    instance = runtime_instance();
  }
  if (instance) instance->close();
}

// Takes the launch, session, warm and reservation locks itself, so call it with none of them held.
void shutdown_agent_process(AcpRuntime& runtime, const AgentProcess& handle) {
  handle.process()->closing->store(true);
  handle.process()->abort();
  handle.process()->connection->with(
      [](std::optional<jsonrpc::ConnectionContext>& slot) { slot.reset(); });
  std::vector<AgentProcess> removed;
  {
    std::lock_guard launch(runtime.launch_lock);
    std::lock_guard sessions(runtime.session_processes_mutex);
    std::lock_guard warm(runtime.warm_processes_mutex);
    {
      std::lock_guard lock(runtime.reservations_mutex);
      runtime.reservations.erase(handle.process_id());
    }
    removed = unbind_process_everywhere(runtime.session_processes, runtime.warm_processes,
                                        handle.process_id());
  }
  for (auto& binding : removed) clean_up_binding(runtime, std::move(binding));
}

std::vector<AgentProcess> release_launch_reservation(
    AcpRuntime& runtime, const std::string& reserved_process_id, bool unbind_reserved,
    std::optional<std::pair<LaunchKey, AgentProcess>> evicted) {
  std::vector<AgentProcess> removed;
  // Declared outside the locked block, so a handle moved here is destroyed after the locks are
  // released.
  std::optional<AgentProcess> dropped;
  {
    std::lock_guard launch(runtime.launch_lock);
    std::lock_guard sessions(runtime.session_processes_mutex);
    std::lock_guard warm(runtime.warm_processes_mutex);
    {
      std::lock_guard lock(runtime.reservations_mutex);
      runtime.reservations.erase(reserved_process_id);
    }
    if (unbind_reserved) {
      removed = unbind_process_everywhere(runtime.session_processes, runtime.warm_processes,
                                          reserved_process_id);
    }
    if (evicted) {
      {
        std::lock_guard lock(runtime.retiring_mutex);
        runtime.retiring.erase(evicted->second.process_id());
      }
      // While the entry was out, another process may have been pooled under the same key; that one
      // stays and the evicted handle is dropped.
      if (process_is_reusable(evicted->second) &&
          !runtime.warm_processes.contains(evicted->first)) {
        runtime.warm_processes.emplace(std::move(evicted->first), std::move(evicted->second));
      } else {
        dropped = std::move(evicted->second);
      }
    }
  }
  return removed;
}

// The evicted entry has already left the pool, so only its retiring mark is erased before the
// process is ended.
void finish_process_retirement(AcpRuntime& runtime,
                               std::optional<std::pair<LaunchKey, AgentProcess>> evicted) {
  if (!evicted) return;
  {
    std::lock_guard lock(runtime.retiring_mutex);
    runtime.retiring.erase(evicted->second.process_id());
  }
  evicted->second.process()->closing->store(true);
  evicted->second.process()->abort();
}

void apply_runtime_config(AcpRuntime& runtime, const std::vector<std::string>& agent_ids) {
  const std::set<std::string, std::less<>> agents(agent_ids.begin(), agent_ids.end());
  // An empty list retires nothing; it does not stand for every agent.
  if (agents.empty()) return;
  std::unique_lock launch(runtime.launch_lock);
  std::vector<AgentProcess> removed;
  std::vector<AgentProcess> dropped;
  {
    std::lock_guard sessions(runtime.session_processes_mutex);
    for (auto it = runtime.session_processes.begin(); it != runtime.session_processes.end();) {
      if (is_retirable_for_agents(agents, it->second)) {
        removed.push_back(std::move(it->second));
        it = runtime.session_processes.erase(it);
      } else {
        ++it;
      }
    }
    std::set<std::string> in_use;
    // Counted after the removals above: a process whose only binding was just removed is no longer
    // in use, and its pool entry can go in this same call.
    for (const auto& [key, handle] : runtime.session_processes) in_use.insert(handle.process_id());
    {
      std::lock_guard lock(runtime.reservations_mutex);
      // A reserved process may have no binding yet, so it has to be counted as in use separately.
      in_use.insert(runtime.reservations.begin(), runtime.reservations.end());
    }
    std::lock_guard warm(runtime.warm_processes_mutex);
    for (auto it = runtime.warm_processes.begin(); it != runtime.warm_processes.end();) {
      if (agents.contains(it->second.agent_id()) && !in_use.contains(it->second.process_id())) {
        dropped.push_back(std::move(it->second));
        it = runtime.warm_processes.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The launch lock is still held, so no launch that takes it can come between the unbinding and
  // the closing of the binding's interactions.
  for (const auto& handle : removed) {
    forget_process_entries(handle);
    runtime.pending_interactions->close_session_interactions(handle.binding_id());
  }
  launch.unlock();
  // The last handle of a process ends its child: dropped with no lock held.
  removed.clear();
  dropped.clear();
}

std::expected<ConfiguredAgent, std::string> prewarm_launch_spec(
    const ConfiguredAgent& agent, const std::optional<ProcessProxySettings>& settings) {
  return apply_agent_proxy_env(agent, settings);
}

}  // namespace tarsk::acp
