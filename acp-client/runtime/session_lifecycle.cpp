/*
 * Keeps each session key bound to an agent process: it starts, shares, replaces and discards
 * bindings, and retires processes that went idle or must make room. A launch runs under the key's
 * own lock, then decides under launch_lock, session_processes_mutex and warm_processes_mutex,
 * taken in that order. Handles to dispose of are collected under those locks and cleaned up once
 * they are released, and the slow agent initialization also runs without them. ensure_live_session
 * builds on the launch to open the logical session, while the discard functions take only the map
 * mutex and so can run in the middle of a launch.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp-client/runtime/acp_runtime.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"

namespace tarsk::acp {
namespace {

constexpr std::string_view kLifecycleTarget = "tarsk_acp_client::runtime";

// The send result is dropped on purpose: a launch goes on even if its status text can't be
// delivered.
void send_status(const EventSender& events, std::string_view text) {
  (void)events.send(events::StatusMessage{std::string(text)});
}

void clean_up_all(AcpRuntime& runtime, std::vector<AgentProcess>& handles) {
  for (auto& handle : handles) clean_up_binding(runtime, std::move(handle));
  handles.clear();
}

// Pooled processes that no binding uses, nobody reserves, nothing keeps
// busy and that went unused for the idle time: taken out of the pool.
// The caller holds both maps.
std::vector<AgentProcess> take_idle_pool_processes(AcpRuntime& runtime,
                                                   std::chrono::nanoseconds idle_timeout) {
  // A process can serve several bindings, so use is judged by process id and not by handle.
  // Reserved ids count too, because a replacement that is still initializing is not yet in
  // session_processes.
  std::set<std::string> in_use;
  for (const auto& [key, handle] : runtime.session_processes) in_use.insert(handle.process_id());
  {
    std::lock_guard lock(runtime.reservations_mutex);
    in_use.insert(runtime.reservations.begin(), runtime.reservations.end());
  }
  std::vector<AgentProcess> idle;
  for (auto it = runtime.warm_processes.begin(); it != runtime.warm_processes.end();) {
    const AgentProcess& handle = it->second;
    bool expired = !in_use.contains(handle.process_id()) && !process_is_busy(handle);
    if (expired) {
      std::lock_guard lock(handle.process()->last_used_mutex);
      // The limit is inclusive: with a timeout of 600 s, a process unused for exactly 600 s is
      // taken and one unused for 599 s stays.
      expired = RuntimeClock::now() - handle.process()->last_used >= idle_timeout;
    }
    // Tested again outside the block above, so that last_used_mutex is released before the handle
    // that leads to it is moved away.
    if (expired) {
      idle.push_back(std::move(it->second));
      it = runtime.warm_processes.erase(it);
    } else {
      ++it;
    }
  }
  return idle;
}

// The launch of a key under way, registered for `cancel_session_launch`
// from its start to its end.
class LaunchWait {
 public:
  LaunchWait(AcpRuntime& runtime, std::string key) : runtime_(runtime), key_(std::move(key)) {
    // source_ is a member and exists before this body runs, so the map gets a copy that shares its
    // stop state. A stop requested through the map therefore reaches token().
    std::lock_guard lock(runtime_.launches_mutex);
    runtime_.launches.insert_or_assign(key_, source_);
  }
  LaunchWait(const LaunchWait&) = delete;
  LaunchWait& operator=(const LaunchWait&) = delete;
  ~LaunchWait() {
    std::lock_guard lock(runtime_.launches_mutex);
    auto found = runtime_.launches.find(key_);
    // stop_source compares equal only when both share one stop state, so this erases its own entry
    // and never one that another launch put under the same key.
    if (found != runtime_.launches.end() && found->second == source_)
      runtime_.launches.erase(found);
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  AcpRuntime& runtime_;
  std::string key_;
  std::stop_source source_;
};

void retire(std::vector<AgentProcess>& processes) {
  for (auto& handle : processes) {
    // The flag is set before the abort, so code that reacts to the abort can already see that the
    // process is closing.
    handle.process()->closing->store(true);
    handle.process()->abort();
  }
  processes.clear();
}

}  // namespace

// Gives out one lock per key, created on first use. The map mutex covers only the lookup; the
// waiting happens in the caller, who keeps the lock alive through the shared pointer.
std::shared_ptr<base::sync::WaitLock> AcpRuntime::session_operation_lock(const std::string& key) {
  std::lock_guard lock(session_locks_mutex_);
  auto& entry = session_locks_[key];
  if (!entry) entry = std::make_shared<base::sync::WaitLock>();
  return entry;
}

// Ends in one of three ways: the present binding is kept and updated, a key without a binding gets
// its first one, or the old binding is swapped for a new one once that is initialized. Failures
// come back as an error, after the launch and map locks are released.
RuntimeResult<void> replace_session_process(AcpRuntime& runtime, const std::string& key,
                                            const ConfiguredAgent& spec,
                                            const std::filesystem::path& cwd,
                                            const AcpRuntimeLimits& limits, bool auto_approve,
                                            const EventSender& events) {
  auto session_lock = runtime.session_operation_lock(key);
  // Held until return, so launches of one key run one after another. It is taken before the shared
  // locks, so waiting here does not hold up other keys.
  auto held = session_lock->lock();
  const LaunchWait launch_wait(runtime, key);
  // After the registration, so that a close either stops it or is seen here.
  if (runtime.closed()) return std::unexpected(RuntimeError("the program is shutting down"));
  std::vector<AgentProcess> expired;
  std::vector<AgentProcess> idle_processes;
  // Call this only after launch, sessions and warm are unlocked. Expired bindings are cleaned up
  // first, since a process in idle_processes may be the one that served them.
  const auto finish_cleanup = [&] {
    clean_up_all(runtime, expired);
    retire(idle_processes);
  };

  // Held past the spawn below, so two keys that need the same launch key can't both miss the pool:
  // the second finds the process that the first one put there.
  std::unique_lock launch(runtime.launch_lock);
  const LaunchKey request_key = build_launch_command(spec, auto_approve);
  std::unique_lock sessions(runtime.session_processes_mutex);

  // Idle sweep: expired bindings lose their agent session; afterwards the
  // pooled processes that serve nobody and went unused as long are retired.
  if (limits.idle_timeout.count() > 0) {
    // A timeout of zero or less turns the sweep off. Bindings go first so that a process whose
    // last binding expires here no longer counts as in use and can leave the pool in the same
    // pass.
    for (auto it = runtime.session_processes.begin(); it != runtime.session_processes.end();) {
      if (idle_expired(limits.idle_timeout, it->second)) {
        expired.push_back(std::move(it->second));
        it = runtime.session_processes.erase(it);
      } else {
        ++it;
      }
    }
    std::lock_guard warm(runtime.warm_processes_mutex);
    idle_processes = take_idle_pool_processes(runtime, limits.idle_timeout);
  }

  std::optional<AgentProcess> old_binding;
  if (auto bound = runtime.session_processes.find(key); bound != runtime.session_processes.end()) {
    AgentProcess& current = bound->second;
    // A change of directory alone fails this test. The session then gets a new binding, though the
    // search below goes by launch key and may well choose the same process again.
    if (current.launch_key() == request_key && current.cwd() == cwd &&
        !current.binding()->prompt_tx.is_closed() && process_is_reusable(current)) {
      current.route().auto_approve->store(auto_approve);
      {
        std::lock_guard limits_lock(current.binding()->limits_mutex);
        current.binding()->limits = limits;
      }
      touch_last_used(current);
      // The copy outlives the map lock, whereas `current` refers to an entry that a discard may
      // erase as soon as sessions is unlocked. The operation is opened before that unlock, so
      // there is no gap between choosing the handle and marking it.
      AgentProcess kept = current;
      BusyOperation operation(kept);
      sessions.unlock();
      launch.unlock();
      finish_cleanup();
      return initialize_agent_with_timeout(kept, runtime.initialize_timeout, launch_wait.token());
    }
    // A binding that can't be kept but is in use is refused, not replaced; the caller gets an
    // error and the session stays as it was.
    if (process_is_busy(current)) {
      sessions.unlock();
      launch.unlock();
      finish_cleanup();
      return std::unexpected(RuntimeError("cannot replace an active ACP session process"));
    }
    // Copied, not moved: the map keeps the old binding until the new one is ready to take its
    // place.
    old_binding = current;
  }

  std::unique_lock warm(runtime.warm_processes_mutex);
  std::optional<AgentProcess> unusable;
  if (auto pooled = runtime.warm_processes.find(request_key);
      pooled != runtime.warm_processes.end() && !process_is_reusable(pooled->second)) {
    // Moved out so that the handle is let go after the locks are released, not while the maps are
    // held.
    unusable = std::move(pooled->second);
    runtime.warm_processes.erase(pooled);
  }
  std::set<std::string> retiring_copy;
  {
    std::lock_guard lock(runtime.retiring_mutex);
    retiring_copy = runtime.retiring;
  }
  // Order of choice: the pooled process for this launch key, then a reusable one that already
  // serves some session with that key, and a new process only if both fail. Those marked as
  // retiring are passed over in both searches.
  std::optional<AgentProcess> source;
  if (auto pooled = runtime.warm_processes.find(request_key);
      pooled != runtime.warm_processes.end() &&
      !retiring_copy.contains(pooled->second.process_id())) {
    source = pooled->second;
  } else {
    for (const auto& [other_key, handle] : runtime.session_processes) {
      if (handle.launch_key() == request_key && process_is_reusable(handle) &&
          !retiring_copy.contains(handle.process_id())) {
        source = handle;
        break;
      }
    }
  }
  std::optional<std::pair<LaunchKey, AgentProcess>> victim;
  bool spawned = false;
  if (source) {
    send_status(events, "tarsk:using-shared-agent");
  } else {
    std::set<std::string> reserved;
    {
      std::lock_guard lock(runtime.reservations_mutex);
      reserved = runtime.reservations;
    }
    // Capacity matters only when a process must be started. The result is an error that ends the
    // launch, an empty choice when nothing has to go, or a victim to retire.
    auto picked = pick_capacity_victim(runtime.session_processes, runtime.warm_processes,
                                       limits.max_processes, key, reserved);
    if (!picked) {
      warm.unlock();
      sessions.unlock();
      launch.unlock();
      finish_cleanup();
      return std::unexpected(std::move(picked).error());
    }
    victim = std::move(*picked);
    if (victim) {
      std::lock_guard lock(runtime.retiring_mutex);
      // The mark keeps later launches from sharing the victim. It is retired only after the new
      // agent has initialized; if that fails, roll_back hands it to release_launch_reservation
      // instead.
      runtime.retiring.insert(victim->second.process_id());
    }
    send_status(events, "tarsk:launching-agent");
    AgentProcess fresh =
        spawn_agent_process(spec, auto_approve, limits, runtime.pending_interactions);
    // Assigns rather than inserts, because the pool may still hold an entry for this key whose
    // process is retiring.
    runtime.warm_processes.insert_or_assign(request_key, fresh);
    source = std::move(fresh);
    spawned = true;
  }

  AgentProcess binding =
      bind_process(*source, spec, auto_approve, cwd, limits, runtime.initialize_timeout);
  BusyOperation operation(binding);
  const std::string new_process_id = binding.process_id();
  // Moves the victim away, so a launch must run either this or finish_process_retirement, and only
  // once. It is called with the launch and map locks released.
  const auto roll_back = [&]() {
    std::vector<AgentProcess> returned =
        release_launch_reservation(runtime, new_process_id, spawned, std::move(victim));
    clean_up_all(runtime, returned);
  };

  if (!old_binding) {
    // A first binding is published before it is initialized, so await_process_ready can already
    // find it and wait on it. A replacement, further down, is published only afterwards.
    runtime.session_processes.insert_or_assign(key, binding);
    warm.unlock();
    sessions.unlock();
    launch.unlock();
    finish_cleanup();
    unusable.reset();
    auto ready =
        initialize_agent_with_timeout(binding, runtime.initialize_timeout, launch_wait.token());
    operation.end();
    if (!ready) {
      roll_back();
      return ready;
    }
    // Its use begins now, not when the start began.
    touch_last_used(binding);
    finish_process_retirement(runtime, std::move(victim));
    send_status(events, "tarsk:agent-ready");
    return {};
  }

  // The session moves to another process, without cutting short a prompt
  // that runs on the old binding.
  {
    std::lock_guard lock(runtime.reservations_mutex);
    // Reserved before the maps are unlocked: until the swap, no map entry ties this key to the new
    // process, and an idle sweep by another launch could otherwise take it from the pool.
    runtime.reservations.insert(new_process_id);
  }
  warm.unlock();
  sessions.unlock();
  launch.unlock();
  unusable.reset();
  const AgentProcess old = *old_binding;
  // Waiting for the gate can take long, so it is done with the map locks released. The gate then
  // stays held until the swap or the failure is settled.
  auto gate = old.binding()->prompt_gate->lock();
  // The caller must hold session_processes_mutex. Comparing binding ids also catches the case
  // where the key is still bound, but to a different binding.
  const auto still_current = [&]() {
    auto bound = runtime.session_processes.find(key);
    return bound != runtime.session_processes.end() &&
           bound->second.binding_id() == old.binding_id() && !process_is_busy(old);
  };
  const auto changed = [&]() -> RuntimeResult<void> {
    gate = {};
    operation.end();
    roll_back();
    finish_cleanup();
    return std::unexpected(RuntimeError("ACP session changed while its replacement was starting"));
  };
  bool current = false;
  {
    // The session may have been discarded during the wait for the gate; checking here avoids
    // initializing an agent that nobody would use.
    std::lock_guard check(runtime.session_processes_mutex);
    current = still_current();
  }
  if (!current) return changed();
  if (auto ready =
          initialize_agent_with_timeout(binding, runtime.initialize_timeout, launch_wait.token());
      !ready) {
    gate = {};
    operation.end();
    roll_back();
    finish_cleanup();
    return ready;
  }
  {
    std::unique_lock relaunch(runtime.launch_lock);
    std::unique_lock relocked(runtime.session_processes_mutex);
    // Checked again because initialization ran without the map locks. If discard_logical_session
    // removed the key meanwhile, the assignment below would bring the discarded session back.
    if (!still_current()) {
      relocked.unlock();
      relaunch.unlock();
      return changed();
    }
    runtime.session_processes.insert_or_assign(key, binding);
    {
      std::lock_guard lock(runtime.reservations_mutex);
      // Dropped under the same map lock as the swap, so a sweep, which holds that lock, finds the
      // new process either bound or reserved.
      runtime.reservations.erase(new_process_id);
    }
  }
  touch_last_used(binding);
  gate = {};
  operation.end();
  finish_cleanup();
  // The old binding goes only now that the key points to the new one, so a failed replacement
  // leaves it in place.
  clean_up_binding(runtime, old);
  old_binding.reset();
  finish_process_retirement(runtime, std::move(victim));
  send_status(events, "tarsk:agent-ready");
  return {};
}

// Returns true only for the call that makes the stop request: false means that no launch is
// registered for the key or that it was already asked to stop. Stop callbacks run inside
// request_stop, with launches_mutex held, so they must not take that mutex.
bool cancel_session_launch(AcpRuntime& runtime, const std::string& key) {
  std::lock_guard lock(runtime.launches_mutex);
  auto found = runtime.launches.find(key);
  return found != runtime.launches.end() && found->second.request_stop();
}

// Hands out a copy of the handle. The entry may be discarded once the mutex is released, so
// success says only that the key was bound at that moment.
RuntimeResult<AgentProcess> require_live_process(AcpRuntime& runtime, const std::string& key) {
  std::lock_guard lock(runtime.session_processes_mutex);
  auto found = runtime.session_processes.find(key);
  if (found == runtime.session_processes.end())
    return std::unexpected(RuntimeError("ACP session process is not running"));
  return found->second;
}

// True means bound, not ready: a first binding is in the map while its agent is still
// initializing.
bool has_logical_session(AcpRuntime& runtime, const std::string& key) {
  std::lock_guard lock(runtime.session_processes_mutex);
  return runtime.session_processes.contains(key);
}

RuntimeResult<SessionStateSnapshot> ensure_live_session(
    AcpRuntime& runtime, const std::string& key, const ConfiguredAgent& spec,
    const std::filesystem::path& cwd, const AcpRuntimeLimits& limits, bool auto_approve,
    const std::optional<std::string>& saved_session_id, const EventSender& events) {
  if (auto replaced =
          replace_session_process(runtime, key, spec, cwd, limits, auto_approve, events);
      !replaced) {
    return std::unexpected(std::move(replaced).error());
  }
  auto handle = require_live_process(runtime, key);
  if (!handle) return std::unexpected(std::move(handle).error());
  auto control = handle->binding()->control_lock->lock();
  BusyOperation operation(*handle);
  // A turn in flight keeps its listener: the session's updates are that
  // turn's, and taking them over (then clearing the sink) would lose the
  // rest of its reply.
  const bool turn_in_flight = handle->route().prompt() != PromptState::Idle;
  if (!turn_in_flight) handle->route().event_sink->install(events);

  auto opened = open_logical_session(*handle, events, saved_session_id);
  // Read before `opened` is moved into the result below, and acted on only after the operation and
  // the control lock are released.
  const bool timed_out = !opened && opened.error().timeout.has_value();
  auto drained = drain_notifications(handle->process()->notification_tx);

  if (!turn_in_flight) handle->route().event_sink->install(std::nullopt);
  touch_last_used(*handle);

  RuntimeResult<SessionStateSnapshot> result = std::move(opened);
  // Both failures are kept in one text, such as "A; ACP notification drain also failed: B", and
  // the timeout of the first is carried over. A failed drain alone turns a successful open into an
  // error.
  if (!result && !drained) {
    RuntimeError joined(result.error().text +
                        "; ACP notification drain also failed: " + drained.error());
    joined.timeout = result.error().timeout;
    result = std::unexpected(std::move(joined));
  } else if (!drained) {
    result = std::unexpected(RuntimeError(drained.error()));
  }
  operation.end();
  control = {};
  if (timed_out) shutdown_agent_process(runtime, *handle);
  return result;
}

// An unbound key is not an error: it yields a success that holds an empty optional. The handle is
// copied out first, so the map stays free during the waits.
RuntimeResult<std::optional<SessionStateSnapshot>> await_process_ready(AcpRuntime& runtime,
                                                                       const std::string& key) {
  std::optional<AgentProcess> handle;
  {
    std::lock_guard lock(runtime.session_processes_mutex);
    auto found = runtime.session_processes.find(key);
    if (found == runtime.session_processes.end()) return std::optional<SessionStateSnapshot>();
    handle = found->second;
  }
  if (auto ready = initialize_agent_with_timeout(*handle, runtime.initialize_timeout); !ready) {
    return std::unexpected(std::move(ready).error());
  }
  auto metadata = wait_agent_metadata(*handle);
  if (!metadata) return std::unexpected(std::move(metadata).error());
  std::lock_guard lock(handle->route().session_state->mutex);
  return std::optional(session_state_snapshot(handle->route().session_state->state, *metadata));
}

// Does nothing for an unknown key. The entry leaves the map under the lock and is cleaned up after
// it, so of two concurrent calls only one gets the handle.
void discard_logical_session(AcpRuntime& runtime, const std::string& key) {
  std::optional<AgentProcess> removed;
  {
    std::lock_guard lock(runtime.session_processes_mutex);
    auto found = runtime.session_processes.find(key);
    if (found == runtime.session_processes.end()) return;
    removed = std::move(found->second);
    runtime.session_processes.erase(found);
  }
  clean_up_binding(runtime, std::move(*removed));
}

// The id check protects a newer binding: if a caller still holds id 1 and the key has moved on to
// id 2, nothing is removed.
void discard_binding_if_current(AcpRuntime& runtime, const std::string& key,
                                const std::string& binding_id) {
  std::optional<AgentProcess> removed;
  {
    std::lock_guard lock(runtime.session_processes_mutex);
    auto found = runtime.session_processes.find(key);
    if (found == runtime.session_processes.end() || found->second.binding_id() != binding_id)
      return;
    removed = std::move(found->second);
    runtime.session_processes.erase(found);
  }
  forget_process_entries(*removed);
}

}  // namespace tarsk::acp
