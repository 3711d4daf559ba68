/*
 * Starts agent processes, binds sessions to them, and decides which process may be reused, retired
 * or evicted. spawn_agent_process builds the shared process record with its channels, notification
 * worker and connection task; bind_process then adds a binding with its own id, prompt queue and
 * worker thread on top of that record. An AgentProcess handle pairs the two, so several handles
 * can share one process while each keeps its own route. Handles carry the lifetime: dropping the
 * last one of a process tears the connection down and joins its worker threads. The functions that
 * take the session and warm maps do no locking for them.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>

#include "acp-client/runtime/acp_runtime.hpp"
#include "acp-client/runtime/command_probe.hpp"
#include "acp-client/runtime/interactions.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/error.hpp"
#include "core/mcp_client/stdio_launch.hpp"

namespace tarsk::acp {
namespace {

bool mentions_grok(std::string_view text) {
  return base::unicode::ascii_lowercase(text).find("grok") != std::string::npos;
}

bool initializing(const AgentProcess& handle) {
  return handle.process()->init_state->borrow().kind == AgentStartupStatus::Kind::Starting;
}

// The time point is passed by reference and read under its mutex, because touch_last_used may
// rewrite it from another thread.
RuntimeClock::duration since(std::mutex& mutex, const RuntimeClock::time_point& at) {
  std::lock_guard lock(mutex);
  return RuntimeClock::now() - at;
}

}  // namespace

std::string draft_session_key(std::string_view project_id, std::string_view agent_id) {
  return fmt::format("draft:{}:{}", project_id, agent_id);
}

AcpRuntimeLimits runtime_limits(const AcpGeneralConfig& general) {
  AcpRuntimeLimits limits;
  limits.max_processes = general.max_concurrent_processes;
  // Clamped to 9223372036 seconds, the most that still fits a 64-bit count of nanoseconds.
  // idle_expired takes the timeout in nanoseconds, so a larger setting would overflow in the
  // conversion.
  limits.idle_timeout = std::chrono::seconds(
      general.idle_timeout_secs > static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000)
          ? INT64_MAX / 1'000'000'000
          : static_cast<std::int64_t>(general.idle_timeout_secs));
  return limits;
}

bool auto_approve_of(const AcpGeneralConfig& general) {
  return general.permission_default == "auto_approve" ||
         general.permission_default == "full_access";
}

// The mixing depends on order, so keys that should meet in one bucket need their parts in the same
// order; build_launch_command sorts the environment for that. Names and values are mixed one after
// the other with no separator, which may make different keys collide but never makes equal keys
// differ.
std::size_t LaunchKeyHash::operator()(const LaunchKey& key) const {
  std::size_t hash = std::hash<std::string>{}(key.agent_id);
  const auto mix = [&hash](std::size_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  };
  mix(std::hash<std::string>{}(key.command));
  for (const auto& arg : key.args) mix(std::hash<std::string>{}(arg));
  for (const auto& [name, value] : key.env) {
    mix(std::hash<std::string>{}(name));
    mix(std::hash<std::string>{}(value));
  }
  // Three states need three values: 0 when approval plays no part in the key, 1 for off, 2 for on.
  mix(key.grok_auto_approve ? (*key.grok_auto_approve ? 2 : 1) : 0);
  return hash;
}

LaunchKey build_launch_command(const ConfiguredAgent& spec, bool auto_approve) {
  LaunchKey key{spec.id, spec.command, spec.args, {spec.env.begin(), spec.env.end()}, std::nullopt};
  // The same variables listed in another order must give the same key, or a process that could be
  // shared would be started twice.
  std::sort(key.env.begin(), key.env.end());
  // Approval becomes part of the key only for these agents, matched without regard to case in the
  // id, name or command. For them a changed setting gives a different key and so a different
  // process; for others the key stays the same.
  if (mentions_grok(spec.id) || mentions_grok(spec.name) || mentions_grok(spec.command)) {
    key.grok_auto_approve = auto_approve;
  }
  return key;
}

std::string SessionControlTimeout::text() const {
  return fmt::format("{} timed out after {} ms", method, timeout_ms);
}

const std::string& AgentProcess::process_id() const { return process_->process_id; }
const std::string& AgentProcess::binding_id() const { return binding_->route.binding_id; }
const std::string& AgentProcess::agent_id() const { return launch_key_.agent_id; }
const ConfiguredAgent& AgentProcess::spec() const { return process_->spec; }
const std::filesystem::path& AgentProcess::cwd() const { return binding_->cwd; }
const SessionRoute& AgentProcess::route() const { return binding_->route; }

// Shares the binding's counter and raises it at once, so process_is_busy reports the handle as
// busy from this point on.
BusyOperation::BusyOperation(const AgentProcess& handle)
    : counter_(handle.binding()->active_operations) {
  counter_->fetch_add(1);
}

// The order matters: the connection side goes first, then the discovery, then the session workers
// are told to stop and joined, and the notification worker goes last. It must not run on one of
// the session worker threads, since a thread cannot join itself.
ProcessCore::~ProcessCore() {
  keep_alive.reset();
  task.reset();
  // Empties the optional behind the pointer. The start hook shares that slot, so dropping only
  // this pointer could leave the discovery alive.
  if (discovery) discovery->reset();
  // The list is taken out under the lock and joined after it is released, so a slow worker never
  // holds the mutex.
  std::list<SessionWorkerThread> workers;
  {
    std::lock_guard lock(session_workers_mutex_);
    workers.swap(session_workers_);
  }
  session_workers_stop_.request_stop();
  for (auto& entry : workers) entry.thread.join();
  worker.reset();
}

// Starts one thread per bound session and uses the occasion to collect threads that have finished,
// so a long-lived process does not pile up ended threads.
void ProcessCore::start_session_worker(PromptTurnReceiver requests, SessionWorkerHandles handles) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = [requests = std::move(requests), handles = std::move(handles), done,
               stop = session_workers_stop_.get_token()]() mutable {
    // An exception that leaves a thread's function ends the whole program, so a failing session is
    // logged here and stops alone.
    try {
      run_agent_session_worker(std::move(requests), std::move(handles), std::move(stop));
    } catch (const std::exception& e) {
      base::log::error("tarsk_acp_client::runtime", "ACP session worker failed: {}", e.what());
    }
    done->store(true);
  };
  std::list<SessionWorkerThread> ended;
  {
    std::lock_guard lock(session_workers_mutex_);
    for (auto it = session_workers_.begin(); it != session_workers_.end();) {
      // Taken before the splice, because afterwards the iterator belongs to the other list.
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), session_workers_, it);
      it = next;
    }
    session_workers_.push_back({std::thread(std::move(body)), std::move(done)});
  }
  // These threads have already set their flag, so the joins are short; they still happen outside
  // the lock.
  for (auto& entry : ended) entry.thread.join();
}

void ProcessCore::abort() {
  if (task) task->abort();
}

// True when this side has given up its keep-alive sender or when the receiving end has closed.
bool ProcessCore::connection_over() const { return !keep_alive || keep_alive->is_closed(); }

// Member initialisers run in declaration order, so turns_completed_tx must be declared before
// turns_completed_rx, which subscribes to it.
BindingCore::BindingCore(std::filesystem::path cwd_, std::string binding_id, bool auto_approve,
                         AcpRuntimeLimits limits_)
    : cwd(std::move(cwd_)),
      route(SessionRoute::fresh(std::move(binding_id), auto_approve)),
      turns_completed_tx(base::sync::watch<std::uint64_t>(0).first),
      turns_completed_rx(turns_completed_tx.subscribe()),
      limits(limits_) {
  auto [tx, rx] = base::sync::fifo<PromptTurnRequest>();
  prompt_tx = std::move(tx);
  // Parked here until bind_process moves it into the session worker; a binding that never gets a
  // worker keeps it.
  prompt_rx.emplace(std::move(rx));
}

AgentProcess spawn_agent_process(const ConfiguredAgent& spec, bool auto_approve,
                                 const AcpRuntimeLimits& limits,
                                 const std::shared_ptr<PendingInteractions>& pending) {
  // Only this copy gets the extra PATH entry. The record and the launch key use the spec as given,
  // so the addition does not change which requests match the process.
  ConfiguredAgent launched = spec;
  ensure_path_entry(launched.env, core::mcp::program_path());

  auto process = std::make_shared<ProcessCore>();
  process->process_id = core::new_uuid();
  process->agent_id = spec.id;
  process->spec = spec;
  auto [status_tx, status_rx] = base::sync::watch(AgentStartupStatus::starting());
  process->init_state.emplace(std::move(status_rx));
  process->connection = std::make_shared<ConnectionSlot>();
  process->metadata = std::make_shared<MetadataSlot>();
  process->routes = std::make_shared<NotificationRouter>();
  auto [done_tx, done_rx] = base::sync::watch(false);
  process->capabilities_ready.emplace(std::move(done_rx));
  auto [queue_tx, queue_rx] = base::sync::fifo<NotificationWork>();
  // Copied here because the original sender is moved into the connection inputs further down.
  process->notification_tx = queue_tx;
  auto [alive_tx, alive_rx] = base::sync::fifo<KeepAlive>();
  process->keep_alive.emplace(std::move(alive_tx));
  process->discovery = std::make_shared<std::optional<LaunchOptionDiscovery>>();

  // The worker first, so that nothing the agent sends waits for it.
  process->worker =
      std::make_unique<NotificationWorker>(std::move(queue_rx), process->routes, process->metadata);
  // The discovery starts once the handshake has stored the metadata; the
  // hook holds the parts it needs, never the process record.
  auto discovery_inputs = std::make_shared<std::optional<DiscoveryInputs>>(
      DiscoveryInputs{spec, process->metadata, process->routes, std::move(done_tx)});
  auto start_discovery = [slot = process->discovery, discovery_inputs]() {
    if (*discovery_inputs) slot->emplace(std::move(**discovery_inputs));
    discovery_inputs->reset();
  };
  AgentConnectionInputs inputs{
      std::move(launched),
      std::move(status_tx),
      process->closing,
      process->metadata,
      process->connection,
      std::move(alive_rx),
      {std::move(queue_tx), process->routes, std::make_shared<RuntimeInteractionHandlers>(pending)},
      std::move(start_discovery),
      std::nullopt};
  process->task = std::make_unique<AgentConnectionTask>(std::move(inputs));

  const LaunchKey key = build_launch_command(spec, auto_approve);
  // This first binding has an empty working folder and no session worker. Sessions get their own
  // binding from bind_process.
  auto binding = std::make_shared<BindingCore>(std::filesystem::path(), core::new_uuid(),
                                               auto_approve, limits);
  return AgentProcess(std::move(process), std::move(binding), key);
}

// Creates a new binding on the process of the source handle; the process itself is not restarted.
// Each call makes a fresh binding id and one more worker thread, owned by the process.
AgentProcess bind_process(const AgentProcess& source, const ConfiguredAgent& spec,
                          bool auto_approve, const std::filesystem::path& cwd,
                          const AcpRuntimeLimits& limits,
                          std::chrono::milliseconds initialize_timeout) {
  auto binding = std::make_shared<BindingCore>(cwd, core::new_uuid(), auto_approve, limits);
  const ProcessCore& process = *source.process();
  // The timeout callback gets a weak pointer, since a strong one would let the worker keep its own
  // binding alive and never see its queue close.
  std::weak_ptr<BindingCore> weak = binding;
  SessionWorkerHandles handles{
      .cancellation = binding->cancel_tx.subscribe(),
      .turn_lock = binding->turn_lock,
      .active_turns = binding->active_turns,
      .route = binding->route,
      .dispatch_lock = binding->prompt_gate,
      .dispatch_writes = binding->dispatch_writes,
      .last_finished_turn = binding->completed_turns,
      .finished_turns = binding->turns_completed_tx,
      .control_timeout =
          [weak] {
            if (auto alive = weak.lock()) {
              std::lock_guard lock(alive->limits_mutex);
              return alive->limits.control_request_timeout;
            }
            return AcpRuntimeLimits{}.control_request_timeout;
          },
      .cwd = cwd,
      .prompt_lock = process.turn_lock,
      .status = *process.init_state,
      .metadata = process.metadata,
      .connection = process.connection,
      .notifications = process.notification_tx,
      .routes = process.routes,
      .open_lock = process.open_lock,
      .initialize_timeout = initialize_timeout,
  };
  // The worker holds no handle of the binding or the process: it ends when
  // the binding's last handle (and with it the request sender) is dropped;
  // the process joins it.
  source.process()->start_session_worker(std::move(*binding->prompt_rx), std::move(handles));
  // The receiver has been moved out; clearing the optional shows that this binding already has its
  // worker.
  binding->prompt_rx.reset();
  return AgentProcess(source.process(), std::move(binding),
                      build_launch_command(spec, auto_approve));
}

// One time for both stamps: idle_expired reads the binding's, pick_capacity_victim the process's.
// The two mutexes are never held together, so no lock order arises.
void touch_last_used(const AgentProcess& handle) {
  const auto now = RuntimeClock::now();
  {
    std::lock_guard lock(handle.binding()->last_used_mutex);
    handle.binding()->last_used = now;
  }
  std::lock_guard lock(handle.process()->last_used_mutex);
  handle.process()->last_used = now;
}

// A process that is still starting counts as reusable, so a second request can wait for the same
// handshake.
bool process_is_reusable(const AgentProcess& handle) {
  const ProcessCore& process = *handle.process();
  return !process.closing->load() && !process.connection_over() &&
         process.init_state->borrow().kind != AgentStartupStatus::Kind::Failed;
}

// Busy means starting, running a counted operation, or having a prompt state other than Idle.
// Retirement and idle expiry both refuse such a handle.
bool process_is_busy(const AgentProcess& handle) {
  return initializing(handle) || handle.binding()->active_operations->load() != 0 ||
         handle.route().prompt() != PromptState::Idle;
}

bool idle_expired(std::chrono::nanoseconds idle_timeout, const AgentProcess& handle) {
  if (process_is_busy(handle)) return false;
  return since(handle.binding()->last_used_mutex, handle.binding()->last_used) >= idle_timeout;
}

bool is_retirable_for_agents(const std::set<std::string, std::less<>>& agents,
                             const AgentProcess& handle) {
  return agents.contains(handle.agent_id()) && !process_is_busy(handle);
}

// Makes room for one more process. With a limit of 4, three warm processes need no victim, four
// give up one, and five are an error, as removing one would not be enough. A limit of 0 means no
// limit. The victim leaves the warm map, but the session map is only read, so the current session
// may still hold a handle to it.
RuntimeResult<std::optional<std::pair<LaunchKey, AgentProcess>>> pick_capacity_victim(
    std::unordered_map<std::string, AgentProcess>& sessions,
    std::unordered_map<LaunchKey, AgentProcess, LaunchKeyHash>& warm, std::size_t limit,
    const std::optional<std::string>& current_key, const std::set<std::string>& reserved) {
  const std::size_t count = warm.size();
  if (limit == 0 || count < limit) return std::nullopt;
  if (count > limit) {
    return std::unexpected(RuntimeError(fmt::format(
        "maximum concurrent ACP processes reached ({}); {} processes are still retained", limit,
        count)));
  }
  // Processes used by other sessions are protected; that of the current session is not, unless it
  // is also reserved or shared. Without a current key every session protects its process.
  std::set<std::string> protected_ids = reserved;
  for (const auto& [key, handle] : sessions) {
    if (!current_key || key != *current_key) protected_ids.insert(handle.process_id());
  }
  const LaunchKey* victim = nullptr;
  RuntimeClock::duration longest{};
  for (const auto& [key, handle] : warm) {
    if (initializing(handle) || handle.binding()->active_operations->load() != 0 ||
        handle.route().prompt() != PromptState::Idle ||
        protected_ids.contains(handle.process_id())) {
      continue;
    }
    const auto idle = since(handle.process()->last_used_mutex, handle.process()->last_used);
    // The longest idle wins, and on a tie the later one in map order.
    if (victim == nullptr || idle >= longest) {
      victim = &key;
      longest = idle;
    }
  }
  if (victim == nullptr) {
    return std::unexpected(
        RuntimeError(fmt::format("maximum concurrent ACP processes reached ({})", limit)));
  }
  auto found = warm.find(*victim);
  assert(found != warm.end() && "capacity candidate came from warm process map");
  // The key is copied and the handle moved out before the erase, which destroys the entry the
  // victim pointer refers to.
  std::pair<LaunchKey, AgentProcess> out{found->first, std::move(found->second)};
  warm.erase(found);
  return std::optional(std::move(out));
}

// Session handles are returned so that the caller can still clean up their bindings, while warm
// handles are dropped here. Pass an id that does not live inside one of those processes, since
// dropping a last handle destroys its string.
std::vector<AgentProcess> unbind_process_everywhere(
    std::unordered_map<std::string, AgentProcess>& sessions,
    std::unordered_map<LaunchKey, AgentProcess, LaunchKeyHash>& warm,
    const std::string& process_id) {
  std::vector<AgentProcess> removed;
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (it->second.process_id() == process_id) {
      removed.push_back(std::move(it->second));
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(warm, [&](const auto& entry) { return entry.second.process_id() == process_id; });
  return removed;
}

// Waits on the startup status only; the connection task does the handshake itself.
RuntimeResult<void> initialize_agent_with_timeout(const AgentProcess& handle,
                                                  std::chrono::milliseconds timeout,
                                                  std::stop_token stop) {
  if (auto started = await_agent_start(*handle.process()->init_state, timeout, std::move(stop));
      !started) {
    return std::unexpected(RuntimeError(std::move(started).error()));
  }
  return {};
}

// Does not wait: it copies what the slot holds now and fails when the handshake has not stored
// anything yet.
RuntimeResult<AgentMetadata> wait_agent_metadata(const AgentProcess& handle) {
  auto metadata = handle.process()->metadata->copy();
  if (!metadata) return std::unexpected(RuntimeError("ACP agent metadata is not ready"));
  return std::move(*metadata);
}

RuntimeResult<jsonrpc::ConnectionContext> require_connection(const AgentProcess& handle) {
  auto connection = handle.process()->connection->copy();
  // Both an empty slot and a stored context that tests false count as not ready.
  if (!connection || !*connection)
    return std::unexpected(RuntimeError("ACP connection is not ready"));
  return std::move(*connection);
}

RuntimeResult<std::chrono::nanoseconds> control_request_timeout(const AgentProcess& handle) {
  std::lock_guard lock(handle.binding()->limits_mutex);
  return handle.binding()->limits.control_request_timeout;
}

void forget_process_entries(const AgentProcess& handle) {
  // The id is copied out first so that the router is called without the session mutex held.
  std::optional<std::string> session_id;
  {
    std::lock_guard lock(handle.route().session_state->mutex);
    session_id = handle.route().session_state->state.acp_session_id;
  }
  handle.process()->routes->forget(session_id.value_or(""), handle.binding_id());
}

// The entries are removed while the handle is alive, since they are found by its binding id.
// Clearing the handle comes last and may block: if it is the last one of the process, the
// destructor joins the workers.
void clean_up_binding(AcpRuntime& runtime, AgentProcess handle) {
  forget_process_entries(handle);
  runtime.pending_interactions->close_session_interactions(handle.binding_id());
  handle = AgentProcess();
}

}  // namespace tarsk::acp
