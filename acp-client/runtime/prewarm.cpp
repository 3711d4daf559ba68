/*
 * Starts agent processes ahead of use and trims the pool that holds them. A batch runs one thread
 * per agent; each thread reuses or spawns a process under the runtime's locks, then waits for its
 * initialization with no lock held. Both pooling and trimming take launch_lock, then
 * session_processes_mutex, then warm_processes_mutex, and new code must keep that order to avoid
 * deadlock. Handles taken out are kept until the locks are free, because dropping the last one
 * ends the child.
 */
#include "acp-client/runtime/prewarm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <thread>

namespace tarsk::acp {

namespace {

// The same launch, whatever the auto-approve flag says.
bool same_launch(const LaunchKey& a, const LaunchKey& b) {
  // Keys that differ only in the flag match, so the first trimming pass spares a process started
  // under the other setting.
  return a.agent_id == b.agent_id && a.command == b.command && a.args == b.args && a.env == b.env;
}

// Clamped because the trimming loop samples now once: a process used after that moment would
// otherwise show a negative idle time.
RuntimeClock::duration idle_for(const AgentProcess& handle, RuntimeClock::time_point now) {
  std::lock_guard lock(handle.process()->last_used_mutex);
  return std::max(RuntimeClock::duration::zero(), now - handle.process()->last_used);
}

PrewarmResult failed(const ConfiguredAgent& agent, std::string text) {
  return PrewarmResult{agent.id, false, false, std::move(text)};
}

}  // namespace

void trim_prewarm_pool(AcpRuntime& runtime, const std::vector<ConfiguredAgent>& agents,
                       bool auto_approve, const AcpRuntimeLimits& limits) {
  std::vector<LaunchKey> wanted;
  for (const auto& agent : agents) wanted.push_back(build_launch_command(agent, auto_approve));
  // A larger sort number is evicted sooner. An agent missing from the list gets the largest
  // possible one and so ranks first for eviction.
  const auto priority = [&agents](const std::string& agent_id) {
    for (const auto& agent : agents) {
      if (agent.id == agent_id) return agent.sort;
    }
    return std::numeric_limits<std::int32_t>::max();
  };
  // Dropped after every lock is released: the last handle ends its child.
  std::vector<AgentProcess> removed;
  {
    std::lock_guard launch(runtime.launch_lock);
    std::lock_guard sessions(runtime.session_processes_mutex);
    // Processes bound to a session or reserved. Neither pass removes them, even if the pool then
    // stays above its limit.
    std::set<std::string> protected_ids;
    for (const auto& [key, handle] : runtime.session_processes)
      protected_ids.insert(handle.process_id());
    {
      std::lock_guard lock(runtime.reservations_mutex);
      protected_ids.insert(runtime.reservations.begin(), runtime.reservations.end());
    }
    std::lock_guard warm(runtime.warm_processes_mutex);
    auto& pool = runtime.warm_processes;
    for (auto it = pool.begin(); it != pool.end();) {
      const bool matches = std::any_of(wanted.begin(), wanted.end(), [&](const LaunchKey& key) {
        return same_launch(key, it->first);
      });
      if (!protected_ids.contains(it->second.process_id()) && !matches) {
        removed.push_back(std::move(it->second));
        it = pool.erase(it);
      } else {
        ++it;
      }
    }
    if (limits.max_processes != 0) {
      const auto now = RuntimeClock::now();
      // One victim per round. With a limit of 2 and unprotected entries of sort 1, 2, 2 and 3, the
      // first round removes sort 3 and the second the longer idle entry of sort 2; equal idle
      // times pick the one met later.
      while (pool.size() > limits.max_processes) {
        auto victim = pool.end();
        for (auto it = pool.begin(); it != pool.end(); ++it) {
          if (protected_ids.contains(it->second.process_id())) continue;
          if (victim == pool.end()) {
            victim = it;
            continue;
          }
          const auto it_priority = priority(it->first.agent_id);
          const auto victim_priority = priority(victim->first.agent_id);
          if (it_priority != victim_priority) {
            if (it_priority > victim_priority) victim = it;
          } else if (idle_for(it->second, now) >= idle_for(victim->second, now)) {
            victim = it;
          }
        }
        // Only protected entries are left; without this exit the lines below would use the end
        // iterator.
        if (victim == pool.end()) break;
        removed.push_back(std::move(victim->second));
        pool.erase(victim);
      }
    }
  }
  removed.clear();
}

PrewarmResult prewarm_agent_process(AcpRuntime& runtime, const ConfiguredAgent& agent,
                                    bool auto_approve, const AcpRuntimeLimits& limits) {
  if (runtime.closed()) return failed(agent, "the program is shutting down");
  std::optional<AgentProcess> dropped;
  std::optional<AgentProcess> reused;
  std::optional<AgentProcess> fresh;
  {
    // Held from lookup to insertion, so two calls with the same key cannot both miss the pool and
    // spawn a process each.
    std::unique_lock launch(runtime.launch_lock);
    const LaunchKey key = build_launch_command(agent, auto_approve);
    std::unique_lock sessions(runtime.session_processes_mutex);
    std::unique_lock warm(runtime.warm_processes_mutex);
    auto& pool = runtime.warm_processes;
    // An unusable entry leaves before the limit is tested, which frees its slot for the
    // replacement.
    if (auto found = pool.find(key); found != pool.end() && !process_is_reusable(found->second)) {
      dropped = std::move(found->second);
      pool.erase(found);
    }
    std::set<std::string> retiring;
    {
      std::lock_guard lock(runtime.retiring_mutex);
      retiring = runtime.retiring;
    }
    if (auto found = pool.find(key);
        found != pool.end() && !retiring.contains(found->second.process_id())) {
      reused = found->second;
    } else {
      for (const auto& [session_key, handle] : runtime.session_processes) {
        if (handle.launch_key() == key && process_is_reusable(handle) &&
            !retiring.contains(handle.process_id())) {
          reused = handle;
          break;
        }
      }
    }
    if (!reused) {
      // An entry found here is a retiring one. Unusable ones were erased above, so dropped is
      // assigned at most once.
      if (auto found = pool.find(key); found != pool.end()) {
        dropped = std::move(found->second);
        pool.erase(found);
      }
      // With a limit of 3, a pool of 3 refuses the start. Processes held only by sessions are not
      // counted.
      if (limits.max_processes != 0 && pool.size() >= limits.max_processes) {
        warm.unlock();
        sessions.unlock();
        launch.unlock();
        return failed(agent, fmt::format("maximum concurrent ACP processes reached ({})",
                                         limits.max_processes));
      }
      fresh = spawn_agent_process(agent, auto_approve, limits, runtime.pending_interactions);
      // The pool gets its own handle while fresh keeps another, so a trim during initialization
      // does not drop the last one.
      pool.insert_or_assign(key, *fresh);
    }
  }
  dropped.reset();
  if (reused) {
    if (auto ready = initialize_agent_with_timeout(*reused, runtime.initialize_timeout); !ready) {
      return failed(agent, ready.error().text);
    }
    return PrewarmResult{agent.id, true, false, std::nullopt};
  }
  if (auto ready = initialize_agent_with_timeout(*fresh, runtime.initialize_timeout); !ready) {
    // A process that failed to initialize must not be found again, so it leaves both maps under
    // the locks; its bindings are cleaned up after them.
    std::vector<AgentProcess> removed;
    {
      std::lock_guard launch(runtime.launch_lock);
      std::lock_guard sessions(runtime.session_processes_mutex);
      std::lock_guard warm(runtime.warm_processes_mutex);
      removed = unbind_process_everywhere(runtime.session_processes, runtime.warm_processes,
                                          fresh->process_id());
    }
    for (auto& binding : removed) clean_up_binding(runtime, std::move(binding));
    return failed(agent, ready.error().text);
  }
  return PrewarmResult{agent.id, true, true, std::nullopt};
}

std::vector<PrewarmResult> run_prewarm_batch(AcpRuntime& runtime,
                                             const std::vector<ConfiguredAgent>& agents,
                                             bool auto_approve, const AcpRuntimeLimits& limits) {
  // Sized before the threads start: each writes only its own element, so no lock is needed and
  // results follow the order of agents.
  std::vector<PrewarmResult> results(agents.size());
  std::vector<std::thread> starts;
  starts.reserve(agents.size());
  for (std::size_t i = 0; i < agents.size(); ++i) {
    starts.emplace_back([&, i] {
      // An exception leaving a thread's function would end the whole program through
      // std::terminate, so it becomes this agent's failed result.
      try {
        results[i] = prewarm_agent_process(runtime, agents[i], auto_approve, limits);
      } catch (const std::exception& e) {
        results[i] = failed(agents[i], e.what());
      }
    });
  }
  for (auto& start : starts) start.join();
  return results;
}

}  // namespace tarsk::acp
