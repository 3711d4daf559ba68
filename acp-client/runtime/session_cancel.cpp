// Cancelling a session's prompt turn (`cancel_session_prompt`): the state
// change and the delivery of session/cancel under the binding's prompt gate,
// so a prompt hand-over never interleaves with them and the turn number read
// there names the turn this cancellation is about; then the session's
// questions closed and a short wait for the turn's end, the process shut
// down when the agent cannot be told or does not stop.

#include <fmt/format.h>

#include "acp-client/runtime/acp_runtime.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"

namespace tarsk::acp {

namespace {

constexpr std::string_view kCancelTarget = "tarsk_acp_client::runtime";
constexpr auto kCooperativeWait = std::chrono::seconds(2);
constexpr auto kAfterShutdownWait = std::chrono::seconds(1);

// The notification to the agent; the delivery error when it cannot go.
std::optional<std::string> deliver_cancel(const AgentProcess& handle) {
  std::optional<std::string> session_id;
  {
    std::lock_guard lock(handle.route().session_state->mutex);
    session_id = handle.route().session_state->state.acp_session_id;
  }
  if (!session_id) return std::string("ACP session is not prepared");
  auto connection = handle.process()->connection->copy();
  if (!connection) return std::string("ACP connection is not ready");
  base::json::Json params = base::json::Json::object();
  params["sessionId"] = *session_id;
  if (auto sent = connection->notify("session/cancel", params); !sent)
    return "session/cancel failed: " + sent.error();
  return std::nullopt;
}

}  // namespace

RuntimeResult<bool> cancel_session_prompt(AcpRuntime& runtime, const std::string& key) {
  auto found = lookup_bound_process(runtime, key);
  if (!found) return false;
  const AgentProcess handle = std::move(*found);
  const BindingCore& binding = *handle.binding();
  const SessionRoute& route = handle.route();

  std::uint64_t target = 0;
  std::optional<std::string> delivery_error;
  {
    auto gate = binding.prompt_gate->lock();
    target = binding.started_turns->load();
    const std::uint8_t state = route.prompt_state->load();
    switch (static_cast<PromptState>(state)) {
      case PromptState::Idle:
        return false;
      case PromptState::Starting:
        route.set_prompt(PromptState::Cancelling);
        binding.cancel_tx.send(target);
        break;
      case PromptState::Prompting:
        route.set_prompt(PromptState::Cancelling);
        delivery_error = deliver_cancel(handle);
        break;
      case PromptState::Cancelling:
        break;
      default:
        return std::unexpected(RuntimeError(fmt::format("invalid ACP prompt state `{}`", state)));
    }
  }

  if (delivery_error) {
    base::log::warn(
        kCancelTarget, "{}",
        base::log::log_line("ACP cancel delivery failed; restarting the affected agent process",
                            {{"error", *delivery_error}, {"session", handle.process_id()}}));
    if (auto sender = route.event_sink->copy())
      (void)sender->send(events::StatusMessage{"tarsk:cancel-restarting"});
  }
  runtime.pending_interactions->close_session_interactions(handle.binding_id());
  touch_last_used(handle);

  if (delivery_error) {
    shutdown_agent_process(runtime, handle);
    (void)wait_for_turn_completion(kAfterShutdownWait, handle, target);
    return true;
  }
  if (wait_for_turn_completion(kCooperativeWait, handle, target)) return true;
  {
    auto gate = binding.prompt_gate->lock();
    if (binding.completed_turns->load() >= target || binding.started_turns->load() != target ||
        route.prompt() != PromptState::Cancelling) {
      return true;
    }
    // The same turn is still cancelling: the agent does not stop.
    shutdown_agent_process(runtime, handle);
  }
  (void)wait_for_turn_completion(kAfterShutdownWait, handle, target);
  return true;
}

}  // namespace tarsk::acp
