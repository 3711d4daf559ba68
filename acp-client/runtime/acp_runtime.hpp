#pragma once

// The runtime of external agents: one process-wide `AcpRuntime` (created on
// first use, `acp_runtime()`) with the pool of agent child processes and the
// binding of each logical session to one of them.
//
// A logical session is known by its key: a thread id, or "draft:{project
// id}:{agent id}". Its binding is an `AgentProcess` handle: a process part
// shared by every handle of one child process (its launch key, process id,
// connection, metadata, notification router and worker, the locks of the
// process, the closing flag, the last use) and a session part made afresh
// for each binding (its working folder, binding id, event sink, session
// state, prompt gate, control lock, permission flag, operation counter,
// prompt state, turn counters, limits, last use). Handles are cheap copies.
//
// Sharing. Two requests may share a process when their launch keys are
// equal: agent id, command, arguments, environment (sorted by name, then
// value) and, only for agents whose id, name or command mentions "grok"
// (ASCII case ignored), the auto-approve flag.
//
// Locks, always in this order: the session lock of the key (held across
// waits for the agent), `launch_lock`, `session_processes`,
// `warm_processes`, then at most one of `reservations`, `retiring` and
// `launches` (held for a few instructions). A handle's own locks (prompt
// gate, control lock, open lock, turn lock, session state, event sink,
// routes) come after the runtime's locks still held, or with none;
// `session_processes` is never held while waiting for an agent. Handles
// taken out of the maps are dropped after every lock is released: the last
// handle of a process ends its child (the connection task is aborted and
// joined, about half a second at most) and joins its bindings' session
// workers.
//
// Where the pieces are built:
//   agent_process.cpp        spawning, the capacity victim, the small tests
//                            (busy, reusable, idle), initialize and metadata
//                            waits, the connection, the control time limit
//   session_lifecycle.cpp    replace_session_process, ensure_live_session,
//                            require_live_process, discarding bindings,
//                            await_process_ready
//   session_opening.cpp      open_logical_session and open_prompt_session
//   session_closing.cpp      close_logical_session, send_control_request,
//                            wait_for_turn_completion
//   process_retirement.cpp   shutdown, reservation release, retirement,
//                            apply_runtime_config

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acp-client/config/agents_file.hpp"
#include "acp-client/config/process_proxy.hpp"
#include "acp-client/runtime/agent_connection.hpp"
#include "acp-client/runtime/launch_discovery.hpp"
#include "acp-client/runtime/notification_router.hpp"
#include "acp-client/runtime/pending_interactions.hpp"
#include "acp-client/runtime/session_route.hpp"
#include "acp-client/runtime/session_worker.hpp"
#include "base/sync/wait_lock.hpp"
#include "base/sync/watch.hpp"

namespace tarsk::acp {

using RuntimeClock = std::chrono::steady_clock;

// The key of a project's draft with an agent, before it has a thread:
// "draft:{project id}:{agent id}" (a thread's key is its id).
std::string draft_session_key(std::string_view project_id, std::string_view agent_id);

struct AcpRuntimeLimits {
  std::size_t max_processes = 0;             // 0: no limit
  std::chrono::nanoseconds idle_timeout{0};  // 0: sessions never expire
  std::chrono::nanoseconds control_request_timeout = std::chrono::seconds(30);
};

// The limits of the general settings, and their permission flag
// ("auto_approve" or "full_access").
AcpRuntimeLimits runtime_limits(const AcpGeneralConfig& general);
bool auto_approve_of(const AcpGeneralConfig& general);

struct LaunchKey {
  std::string agent_id;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<bool> grok_auto_approve;
  bool operator==(const LaunchKey&) const = default;
};
struct LaunchKeyHash {
  std::size_t operator()(const LaunchKey& key) const;
};
LaunchKey build_launch_command(const ConfiguredAgent& spec, bool auto_approve);

// A session control request without an answer in time.
struct SessionControlTimeout {
  std::string method;
  std::uint64_t timeout_ms = 0;
  // "{method} timed out after {timeout_ms} ms".
  std::string text() const;
};

// The runtime's failures: a display text, and the control time-out when it
// is one of its causes.
struct RuntimeError {
  std::string text;
  std::optional<SessionControlTimeout> timeout;

  RuntimeError(std::string text_) : text(std::move(text_)) {}
  RuntimeError(const char* text_) : text(text_) {}
  explicit RuntimeError(SessionControlTimeout t) : text(t.text()), timeout(std::move(t)) {}
};
template <typename T>
using RuntimeResult = std::expected<T, RuntimeError>;

struct ProcessCore;
struct BindingCore;

class AgentProcess {
 public:
  AgentProcess() = default;
  AgentProcess(std::shared_ptr<ProcessCore> process, std::shared_ptr<BindingCore> binding,
               LaunchKey key)
      : process_(std::move(process)), binding_(std::move(binding)), launch_key_(std::move(key)) {}

  explicit operator bool() const { return process_ != nullptr; }
  const std::shared_ptr<ProcessCore>& process() const { return process_; }
  const std::shared_ptr<BindingCore>& binding() const { return binding_; }
  const LaunchKey& launch_key() const { return launch_key_; }

  const std::string& process_id() const;
  const std::string& binding_id() const;
  const std::string& agent_id() const;
  const ConfiguredAgent& spec() const;
  const std::filesystem::path& cwd() const;
  // The binding's route (its shared handles).
  const SessionRoute& route() const;

 private:
  std::shared_ptr<ProcessCore> process_;
  std::shared_ptr<BindingCore> binding_;
  LaunchKey launch_key_;
};

struct ProcessCore {
  std::string process_id;
  std::string agent_id;
  ConfiguredAgent spec;
  std::optional<StatusReceiver> init_state;
  std::shared_ptr<ConnectionSlot> connection;
  std::shared_ptr<MetadataSlot> metadata;
  std::optional<base::sync::WatchReceiver<bool>> capabilities_ready;
  std::shared_ptr<NotificationRouter> routes;
  NotificationSender notification_tx;
  std::shared_ptr<base::sync::WaitLock> open_lock = std::make_shared<base::sync::WaitLock>();
  std::shared_ptr<base::sync::WaitLock> turn_lock = std::make_shared<base::sync::WaitLock>();
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::mutex last_used_mutex;
  RuntimeClock::time_point last_used = RuntimeClock::now();

  // What the process owns, ended in this order when the last handle goes:
  // the keep-alive sender (the connection may end), the connection task
  // (aborted and joined: the child ends), the discovery, the session
  // workers of its bindings (stopped and joined: no handle of their
  // bindings is left, and what they still have queued fails at once on the
  // ended connection), the notification worker.
  std::optional<KeepAliveSender> keep_alive;
  std::unique_ptr<AgentConnectionTask> task;
  std::shared_ptr<std::optional<LaunchOptionDiscovery>> discovery;
  std::unique_ptr<NotificationWorker> worker;

  ~ProcessCore();
  // Starts a binding's session worker, owned by the process; the workers
  // that have ended are joined first.
  void start_session_worker(PromptTurnReceiver requests, SessionWorkerHandles handles);
  // Aborts the connection task (the child ends); returns at once.
  void abort();
  // True once the connection is over (the keep-alive channel closed).
  bool connection_over() const;

 private:
  struct SessionWorkerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex session_workers_mutex_;
  std::list<SessionWorkerThread> session_workers_;
  std::stop_source session_workers_stop_;
};

struct BindingCore {
  std::filesystem::path cwd;
  SessionRoute route;
  std::shared_ptr<base::sync::WaitLock> prompt_gate = std::make_shared<base::sync::WaitLock>();
  // The writes of a dispatch under the prompt gate, which a cancel abandons.
  std::shared_ptr<DispatchWrites> dispatch_writes = std::make_shared<DispatchWrites>();
  std::shared_ptr<base::sync::WaitLock> control_lock = std::make_shared<base::sync::WaitLock>();
  std::shared_ptr<std::atomic<std::uint32_t>> active_operations =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> started_turns =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> completed_turns =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  base::sync::WatchSender<std::uint64_t> turns_completed_tx;
  base::sync::WatchReceiver<std::uint64_t> turns_completed_rx;
  // The session worker's input (its receiver moves to the worker when the
  // binding is made); dropping the binding ends the worker.
  PromptTurnSender prompt_tx;
  std::optional<PromptTurnReceiver> prompt_rx;
  // One turn at a time for the session; the number of turns in progress.
  std::shared_ptr<base::sync::WaitLock> turn_lock = std::make_shared<base::sync::WaitLock>();
  std::shared_ptr<std::atomic<std::uint64_t>> active_turns =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The cancellation channel: the newest turn number cancelled (0: none).
  base::sync::WatchSender<std::uint64_t> cancel_tx = base::sync::watch<std::uint64_t>(0).first;
  std::mutex limits_mutex;
  AcpRuntimeLimits limits;
  std::mutex last_used_mutex;
  RuntimeClock::time_point last_used = RuntimeClock::now();

  BindingCore(std::filesystem::path cwd, std::string binding_id, bool auto_approve,
              AcpRuntimeLimits limits);
};

class AcpRuntime {
 public:
  AcpRuntime();
  ~AcpRuntime();

  std::shared_ptr<PendingInteractions> pending_interactions;

  std::mutex session_processes_mutex;
  std::unordered_map<std::string, AgentProcess> session_processes;
  std::mutex warm_processes_mutex;
  std::unordered_map<LaunchKey, AgentProcess, LaunchKeyHash> warm_processes;
  std::mutex launch_lock;
  std::mutex reservations_mutex;
  std::set<std::string> reservations;
  std::mutex retiring_mutex;
  std::set<std::string> retiring;
  // The launches under way by key: the stop of their waits for the agent's
  // start, which a cancel or a close of the key requests. A leaf lock, held
  // for a few instructions.
  std::mutex launches_mutex;
  std::unordered_map<std::string, std::stop_source> launches;

  // The session lock of `key`, created on first use and never removed.
  std::shared_ptr<base::sync::WaitLock> session_operation_lock(const std::string& key);

  // How long a process's initialize may take (120 s); tests shorten it.
  std::chrono::milliseconds initialize_timeout = std::chrono::seconds(120);

  // Ends every process: bindings and pool emptied, children ended.
  void shutdown();
  // At the program's exit: the launches under way stopped, `shutdown`, and
  // no launch taken afterwards ("the program is shutting down"), so that no
  // agent starts once the exit has ended them.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
  std::mutex session_locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<base::sync::WaitLock>> session_locks_;
};

// The one runtime of the program; a fresh one after `reset`.
std::shared_ptr<AcpRuntime> acp_runtime();
void reset_acp_runtime_for_testing();
// At exit: closes the runtime (when it was ever created).
void shutdown_acp_runtime_at_exit();

// The binding counts as busy (no idle expiry, eviction or retirement) while
// one of these lives.
class BusyOperation {
 public:
  explicit BusyOperation(const AgentProcess& handle);
  BusyOperation(const BusyOperation&) = delete;
  BusyOperation& operator=(const BusyOperation&) = delete;
  ~BusyOperation() { end(); }
  void end() {
    if (counter_) std::exchange(counter_, nullptr)->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> counter_;
};

// ---------------------------------------------------------------- processes

AgentProcess spawn_agent_process(const ConfiguredAgent& spec, bool auto_approve,
                                 const AcpRuntimeLimits& limits,
                                 const std::shared_ptr<PendingInteractions>& pending);
// A handle of `source`'s process with a fresh binding, its session worker
// started (the process's start awaited at most `initialize_timeout` per
// turn).
AgentProcess bind_process(const AgentProcess& source, const ConfiguredAgent& spec,
                          bool auto_approve, const std::filesystem::path& cwd,
                          const AcpRuntimeLimits& limits,
                          std::chrono::milliseconds initialize_timeout = std::chrono::seconds(120));

void touch_last_used(const AgentProcess& handle);
bool process_is_reusable(const AgentProcess& handle);
bool process_is_busy(const AgentProcess& handle);
bool idle_expired(std::chrono::nanoseconds idle_timeout, const AgentProcess& handle);
bool is_retirable_for_agents(const std::set<std::string, std::less<>>& agents,
                             const AgentProcess& handle);

// The capacity check before a new process starts (the caller holds both
// maps): nothing, the victim taken out of the pool, or "maximum concurrent
// ACP processes reached ({limit})" / "…; {count} processes are still
// retained".
RuntimeResult<std::optional<std::pair<LaunchKey, AgentProcess>>> pick_capacity_victim(
    std::unordered_map<std::string, AgentProcess>& sessions,
    std::unordered_map<LaunchKey, AgentProcess, LaunchKeyHash>& warm, std::size_t limit,
    const std::optional<std::string>& current_key, const std::set<std::string>& reserved);
// Every binding of the process (taken out, in map order) and its pool
// entries removed. The caller holds both maps.
std::vector<AgentProcess> unbind_process_everywhere(
    std::unordered_map<std::string, AgentProcess>& sessions,
    std::unordered_map<LaunchKey, AgentProcess, LaunchKeyHash>& warm,
    const std::string& process_id);

RuntimeResult<void> initialize_agent_with_timeout(const AgentProcess& handle,
                                                  std::chrono::milliseconds timeout,
                                                  std::stop_token stop = {});
RuntimeResult<AgentMetadata> wait_agent_metadata(const AgentProcess& handle);
RuntimeResult<jsonrpc::ConnectionContext> require_connection(const AgentProcess& handle);
RuntimeResult<std::chrono::nanoseconds> control_request_timeout(const AgentProcess& handle);
// The binding's routes detached from its process's router.
void forget_process_entries(const AgentProcess& handle);
// Detach, cancel the binding's interactions, drop.
void clean_up_binding(AcpRuntime& runtime, AgentProcess handle);

// ---------------------------------------------------------------- sessions

// Binds the key to a process of the launch (kept, shared or started). Its
// waits for the agent's start end early, with "ACP agent launch was
// cancelled", once `cancel_session_launch` is called for the key.
RuntimeResult<void> replace_session_process(AcpRuntime& runtime, const std::string& key,
                                            const ConfiguredAgent& spec,
                                            const std::filesystem::path& cwd,
                                            const AcpRuntimeLimits& limits, bool auto_approve,
                                            const EventSender& events);
RuntimeResult<SessionStateSnapshot> ensure_live_session(
    AcpRuntime& runtime, const std::string& key, const ConfiguredAgent& spec,
    const std::filesystem::path& cwd, const AcpRuntimeLimits& limits, bool auto_approve,
    const std::optional<std::string>& saved_session_id, const EventSender& events);
RuntimeResult<AgentProcess> require_live_process(AcpRuntime& runtime, const std::string& key);
bool has_logical_session(AcpRuntime& runtime, const std::string& key);
RuntimeResult<std::optional<SessionStateSnapshot>> await_process_ready(AcpRuntime& runtime,
                                                                       const std::string& key);
void discard_logical_session(AcpRuntime& runtime, const std::string& key);
void discard_binding_if_current(AcpRuntime& runtime, const std::string& key,
                                const std::string& binding_id);

// The binding's agent session opened: a saved session id brought back with
// session/load (or session/resume), else a new session. A saved session the
// agent cannot bring back (any error answer, or a result that does not read)
// is replaced by a new one ("tarsk:saved-session-expired"); a time-out or a
// connection that ends is the opening's error.
RuntimeResult<SessionStateSnapshot> open_logical_session(
    const AgentProcess& handle, const EventSender& events,
    const std::optional<std::string>& saved_session_id);
// The core, with `state` (the binding's session state) locked by the caller.
RuntimeResult<void> open_prompt_session(std::chrono::nanoseconds timeout,
                                        const jsonrpc::ConnectionContext& connection,
                                        const std::filesystem::path& cwd,
                                        const AgentMetadata& agent, SessionMetadata& state,
                                        const EventSender& events, NotificationRouter& routes,
                                        base::sync::WaitLock& open_lock, const SessionRoute& route,
                                        const std::optional<std::string>& saved_session_id);
bool is_session_not_found_error(std::string_view text);
// An agent's error answer about a session it does not have: the protocol's
// "Resource not found" (-32002), or a text `is_session_not_found_error`
// recognises.
bool is_missing_session_error(const jsonrpc::RpcError& error);
// A session answer (session/new, load or resume) applied to the session's
// record: modes (the Grok defaults when absent), options through
// `collect_session_metadata`, the Grok session configuration and, with
// `model_step`, a model option from "models" or the answer's "_meta". A
// "modes" or "configOptions" that does not read: "{method} failed: …".
RuntimeResult<void> apply_session_result(const base::json::Json& result, std::string_view method,
                                         const AgentMetadata& agent, SessionMetadata& state,
                                         bool model_step);
// The option values to send again after a restart: every option but the
// one being changed, those offering a plan choice and the launch options,
// with its current value (a boolean, or the value text).
std::vector<std::pair<std::string, base::json::Json>> collect_reapplicable_config_values(
    const std::vector<SessionConfigOption>& options, std::string_view changing_id);
// {"sessionId", "modelId"} of session/set_model.
base::json::Json build_set_model_params(std::string_view session_id, std::string_view model_id);
// {"sessionId", "modelId", "_meta": {"reasoningEffort"}} of
// session/set_model_reasoning.
base::json::Json build_set_model_reasoning_params(std::string_view session_id,
                                                  std::string_view model_id,
                                                  std::string_view effort);
// A mode id after its last '#', '/' or ':', ASCII lower-cased, without
// spaces, hyphens and underscores.
std::string normalized_mode_id(std::string_view mode_id);
bool is_non_plan_mode(std::string_view mode_id);

RuntimeResult<bool> close_logical_session(AcpRuntime& runtime, const std::string& key);
RuntimeResult<base::json::Json> send_control_request(AcpRuntime& runtime,
                                                     const AgentProcess& handle,
                                                     std::string_view method,
                                                     const base::json::Json& params);
bool wait_for_turn_completion(std::chrono::nanoseconds timeout, const AgentProcess& handle,
                              std::uint64_t ticket);

// ---------------------------------------------------------------- session controls

// The agent session's mode changed with session/set_mode; the session state
// after it. Refused while a prompt runs or once the key was rebound.
RuntimeResult<SessionStateSnapshot> set_session_mode(AcpRuntime& runtime, const std::string& key,
                                                     const std::string& mode_id);
// The session state as the interface gets it: "sessionId", "modes" (null
// when absent), "configOptions", "agentCapabilities".
std::string session_state_response(const SessionStateSnapshot& snapshot);
// The same object as a JSON value (the "snapshot" of the interface's
// session-state events).
base::json::Json session_state_json(const SessionStateSnapshot& snapshot);
// Mode options follow a mode change: every select of category "mode" that
// offers a plan choice and a choice `mode_id` takes it as its value.
void follow_mode_change(std::vector<SessionConfigOption>& options, std::string_view mode_id);

// An option of the session changed: a launch argument restarts the agent
// into the same session, the Grok permission is kept locally, the model and
// the Grok reasoning effort go out with their own methods, anything else
// with session/set_config_option. The session state after it.
RuntimeResult<SessionStateSnapshot> set_session_config_option(AcpRuntime& runtime,
                                                              const std::string& key,
                                                              const std::string& config_id,
                                                              const base::json::Json& value);
// A select with a choice `value` (flat or in any group).
bool offers_choice(const SessionConfigOption& option, std::string_view value);
// A select's current value; none for a boolean.
std::optional<std::string> select_current_value(const SessionConfigOption& option);

// A thread's stored mode: a session mode id or a plan choice's value, or
// "tarsk-config-mode:" and {"configId", "value"} (either member order, or
// the array form). The session put back into it: its snapshot, none when
// there is nothing to restore (or the text does not read), or the error of
// the change.
struct PersistedConfigMode {
  std::string config_id;
  std::string value;
};
std::expected<PersistedConfigMode, std::string> read_persisted_config_mode(
    std::string_view json_text);
RuntimeResult<std::optional<SessionStateSnapshot>> restore_persisted_config_mode(
    AcpRuntime& runtime, const std::string& key, const std::string& persisted);
RuntimeResult<std::optional<SessionStateSnapshot>> apply_persisted_config_option(
    AcpRuntime& runtime, const std::string& key, const SessionStateSnapshot& snapshot,
    const std::string& config_id, const std::string& value);

// The handle bound to the key, if any.
std::optional<AgentProcess> lookup_bound_process(AcpRuntime& runtime, const std::string& key);
// Once the process's launch-option discovery has finished: the key still
// bound to this binding and its session state, or none when the binding
// moved on; "ACP capability discovery task exited".
RuntimeResult<std::optional<std::pair<std::string, SessionStateSnapshot>>>
await_capability_discovery(AcpRuntime& runtime, const AgentProcess& handle);

// ---------------------------------------------------------------- cancellation

// Stops the wait of the key's launch under way for its agent's start: true
// when one was waiting and this call stopped it.
bool cancel_session_launch(AcpRuntime& runtime, const std::string& key);

// Stops the prompt turn of the key's session: false when it has no session
// or no turn in progress (and no launch was waiting, see
// `cancel_session_launch`, which it calls first); true once a turn was
// found, whatever the agent does. Under the prompt gate: a submitted prompt
// (state 1) is marked cancelling and its turn number written to the cancel
// signal; a dispatched one (state 2) is marked cancelling and gets one
// session/cancel (2 s at most to go out); a second cancel (state 3) sends
// nothing; any other state: "invalid ACP prompt state `{n}`". A dispatch
// still writing its prompt when the cancel comes has its writes abandoned
// (the turn ends cancelled; a prompt cut half-way counts as a cancel that
// cannot be delivered). Then the session's questions are closed and the
// turn's end awaited 2 s; a cancel that cannot be delivered
// ("tarsk:cancel-restarting" to the listener) or an agent that does not stop
// has its process shut down, then 1 s more.
RuntimeResult<bool> cancel_session_prompt(AcpRuntime& runtime, const std::string& key);

// ---------------------------------------------------------------- retirement

void shutdown_agent_process(AcpRuntime& runtime, const AgentProcess& handle);
std::vector<AgentProcess> release_launch_reservation(
    AcpRuntime& runtime, const std::string& reserved_process_id, bool unbind_reserved,
    std::optional<std::pair<LaunchKey, AgentProcess>> evicted);
void finish_process_retirement(AcpRuntime& runtime,
                               std::optional<std::pair<LaunchKey, AgentProcess>> evicted);
void apply_runtime_config(AcpRuntime& runtime, const std::vector<std::string>& agent_ids);
// The agent with the application's proxy variables in its environment.
std::expected<ConfiguredAgent, std::string> prewarm_launch_spec(
    const ConfiguredAgent& agent, const std::optional<ProcessProxySettings>& settings);

}  // namespace tarsk::acp
