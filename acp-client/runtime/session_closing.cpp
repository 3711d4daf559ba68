/*
 * Sends control requests to the agent, closes a logical session and waits for a prompt turn to
 * end. A close takes the session lock, then the prompt gate, the control lock and the turn lock,
 * checking for a running prompt between the steps, and asks the agent to close its session when it
 * can. Only after that does the binding leave the runtime's map, and it is cleaned up once the
 * gate and the two inner locks are released.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp-client/runtime/acp_runtime.hpp"

namespace tarsk::acp {

RuntimeResult<base::json::Json> send_control_request(AcpRuntime& runtime,
                                                     const AgentProcess& handle,
                                                     std::string_view method,
                                                     const base::json::Json& params) {
  auto timeout = control_request_timeout(handle);
  if (!timeout) return std::unexpected(std::move(timeout).error());
  auto connection = require_connection(handle);
  if (!connection) return std::unexpected(std::move(connection).error());
  // The request's write counts towards its time limit.
  const auto wait = base::sync::Wait::within(*timeout);
  auto reply = connection->request(method, params, wait);
  auto answer = reply.wait(wait);
  if (answer) return std::move(*answer);
  if (answer.error().kind == jsonrpc::RequestFailure::Kind::TimedOut) {
    RuntimeError error(SessionControlTimeout{
        std::string(method),
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count())});
    // An agent that lets a request time out is shut down, whatever the method; the error is built
    // first and names the method and the limit in milliseconds. Other failures do not shut it down
    // here.
    shutdown_agent_process(runtime, handle);
    return std::unexpected(std::move(error));
  }
  return std::unexpected(
      RuntimeError(fmt::format("{} failed: {}", method, answer.error().display())));
}

RuntimeResult<bool> close_logical_session(AcpRuntime& runtime, const std::string& key) {
  // A launch still waiting for the agent's start holds the session lock:
  // it ends now.
  (void)cancel_session_launch(runtime, key);
  auto session_lock = runtime.session_operation_lock(key);
  auto held = session_lock->lock();
  std::optional<AgentProcess> handle;
  {
    std::lock_guard lock(runtime.session_processes_mutex);
    auto found = runtime.session_processes.find(key);
    if (found == runtime.session_processes.end()) return false;
    handle = found->second;
  }
  const auto running = [&] { return handle->route().prompt() != PromptState::Idle; };
  // A turn refuses the close at once; the gate may be held by its dispatch.
  if (running())
    return std::unexpected(RuntimeError("cannot close an ACP session while a prompt is running"));
  // A prompt may start while this waits, so the check is repeated after the gate and again after
  // the two further locks.
  auto gate = handle->binding()->prompt_gate->lock();
  if (running())
    return std::unexpected(RuntimeError("cannot close an ACP session while a prompt is running"));
  auto control = handle->binding()->control_lock->lock();
  auto turn = handle->process()->turn_lock->lock();
  if (running())
    return std::unexpected(RuntimeError("cannot close an ACP session while a prompt is running"));
  // The binding is compared by id, as the key may have been given a new process during the waits.
  const auto current = [&] {
    std::lock_guard lock(runtime.session_processes_mutex);
    auto found = runtime.session_processes.find(key);
    return found != runtime.session_processes.end() &&
           found->second.binding_id() == handle->binding_id();
  };
  if (!current()) return false;

  std::optional<std::string> session_id;
  {
    std::lock_guard lock(handle->route().session_state->mutex);
    session_id = handle->route().session_state->state.acp_session_id;
  }
  if (session_id) {
    auto agent = wait_agent_metadata(*handle);
    if (!agent) return std::unexpected(std::move(agent).error());
    if (agent->agent_capabilities.session_capabilities.close) {
      if (auto connection = require_connection(*handle); !connection)
        return std::unexpected(std::move(connection).error());
      base::json::Json params = base::json::Json::object();
      params["sessionId"] = *session_id;
      // A failed close request ends the call before the entry is erased, so the binding is not
      // cleaned up here.
      if (auto closed = send_control_request(runtime, *handle, "session/close", params); !closed) {
        return std::unexpected(std::move(closed).error());
      }
    }
  }
  std::optional<AgentProcess> removed;
  {
    // The map's mutex was not held during the request to the agent, so the entry is looked up and
    // compared again before it is erased.
    std::lock_guard lock(runtime.session_processes_mutex);
    auto found = runtime.session_processes.find(key);
    if (found == runtime.session_processes.end() ||
        found->second.binding_id() != handle->binding_id())
      return false;
    removed = std::move(found->second);
    runtime.session_processes.erase(found);
  }
  // The locks go in the reverse order of taking, and before the cleanup.
  turn = {};
  control = {};
  gate = {};
  handle.reset();
  clean_up_binding(runtime, std::move(*removed));
  return true;
}

bool wait_for_turn_completion(std::chrono::nanoseconds timeout, const AgentProcess& handle,
                              std::uint64_t ticket) {
  const BindingCore& binding = *handle.binding();
  // Completed turns are compared with >=: a count of 5 satisfies ticket 4 as well as 5. A false
  // result means the turn was not seen to end within `timeout`.
  if (binding.completed_turns->load() >= ticket) return true;
  base::sync::WatchReceiver<std::uint64_t> changes = binding.turns_completed_rx;
  auto reached = changes.wait_for(
      [&](std::uint64_t published) {
        return published >= ticket || binding.completed_turns->load() >= ticket;
      },
      base::sync::Wait::within(timeout));
  return reached.has_value();
}

}  // namespace tarsk::acp
