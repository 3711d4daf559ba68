// Cancelling a session's prompt turn (`cancel_session_prompt`): the state
// change and the delivery of session/cancel under the binding's prompt gate,
// so a prompt hand-over never interleaves with them and the turn number read
// there names the turn this cancellation is about; then the session's
// questions closed and a short wait for the turn's end, the process shut
// down when the agent cannot be told or does not stop.
//
// Nothing the cancel waits for may be held by a stuck agent: a launch still
// waiting for the agent's start is stopped first; a dispatch whose prompt
// the agent does not read has its writes abandoned, so the gate comes free;
// with no turn the answer comes without the gate; session/cancel itself
// gets 2 s to go out.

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
constexpr auto kGateSlice = std::chrono::milliseconds(50);

// The prompt gate, the writes of a dispatch that holds it abandoned (those
// of `only_turn` when given; they let go within a write slice). Sets
// `abandoned` when there were some.
base::sync::WaitLock::Guard take_gate(const BindingCore& binding, bool& abandoned,
                                      std::optional<std::uint64_t> only_turn = std::nullopt) {
  for (;;) {
    abandoned = binding.dispatch_writes->abandon(only_turn) || abandoned;
    if (auto taken = binding.prompt_gate->lock(base::sync::Wait::within(kGateSlice)))
      return std::move(*taken);
  }
}

bool connection_closed(const AgentProcess& handle) {
  auto connection = handle.process()->connection->copy();
  return !connection || connection->is_closed();
}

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
  if (auto sent =
          connection->notify("session/cancel", params, base::sync::Wait::within(kCooperativeWait));
      !sent)
    return "session/cancel failed: " + sent.error();
  return std::nullopt;
}

}  // namespace

RuntimeResult<bool> cancel_session_prompt(AcpRuntime& runtime, const std::string& key) {
  // A launch still waiting for the agent's start ends at once.
  const bool launch_stopped = cancel_session_launch(runtime, key);
  auto found = lookup_bound_process(runtime, key);
  if (!found) return launch_stopped;
  const AgentProcess handle = std::move(*found);
  const BindingCore& binding = *handle.binding();
  const SessionRoute& route = handle.route();

  bool abandoned = binding.dispatch_writes->abandon();
  // No turn: nothing to wait for (the gate may be held across a control
  // request of up to 30 s).
  if (!abandoned && route.prompt() == PromptState::Idle) return launch_stopped;

  std::uint64_t target = 0;
  std::optional<std::string> delivery_error;
  {
    auto gate = take_gate(binding, abandoned);
    target = binding.started_turns->load();
    const std::uint8_t state = route.prompt_state->load();
    switch (static_cast<PromptState>(state)) {
      case PromptState::Idle:
        // The turn whose writes were abandoned has ended meanwhile.
        if (!abandoned) return launch_stopped;
        break;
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
    // A prompt abandoned half-way ended the connection: nothing can be told.
    if (abandoned && !delivery_error && connection_closed(handle))
      delivery_error = "session/cancel failed: the connection closed";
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
  const auto moved_on = [&] {
    return binding.completed_turns->load() >= target || binding.started_turns->load() != target ||
           route.prompt() != PromptState::Cancelling;
  };
  // Once the turn has ended, whoever holds the gate now is no business of
  // this cancel.
  if (moved_on()) return true;
  {
    // A later turn's writes are left alone.
    auto gate = take_gate(binding, abandoned, target);
    if (moved_on()) return true;
    // The same turn is still cancelling: the agent does not stop.
    shutdown_agent_process(runtime, handle);
  }
  (void)wait_for_turn_completion(kAfterShutdownWait, handle, target);
  return true;
}

}  // namespace tarsk::acp
