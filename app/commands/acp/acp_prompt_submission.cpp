/*
 * Hands one prompt to the worker of the agent process bound to a key, with a single retry.
 * submit_prompt binds a process, runs attempt, and acts on its outcome: a ticket is returned, a
 * changed binding leads to a new lookup, and a gone worker is detached and replaced first. An
 * error from attempt ends the submission at once. Within attempt the operation lock is taken
 * first, then the map mutex for a short check, then the prompt gate; new code should keep that
 * order.
 */
#include "app/commands/acp/acp_prompt_submission.hpp"

#include "base/sync/oneshot.hpp"

namespace tarsk::app {
namespace {

constexpr std::uint8_t kIdle = static_cast<std::uint8_t>(acp::PromptState::Idle);
constexpr std::uint8_t kSubmitted = static_cast<std::uint8_t>(acp::PromptState::Starting);

enum class Attempt { Sent, Changed, WorkerGone };

struct AttemptResult {
  Attempt outcome = Attempt::Sent;
  std::optional<TurnTicket> ticket;
  std::string binding_id;  // of a worker found gone
};

std::expected<AttemptResult, std::string> attempt(const PromptSubmission& s, int number) {
  acp::AcpRuntime& runtime = *s.runtime;
  // This lookup runs before the operation lock is held, so its answer may be stale by the time the
  // lock is acquired. That is why the map is checked again below.
  auto handle = acp::require_live_process(runtime, s.key);
  if (!handle) return std::unexpected(handle.error().text);
  if (s.after_lookup_for_testing) s.after_lookup_for_testing(number, *handle);
  auto operation = runtime.session_operation_lock(s.key)->lock();
  if (!operation)
    return std::unexpected(std::string("ACP session operation lock was not acquired"));
  {
    // The mutex covers only the map lookup and is released before the wait for metadata, so a slow
    // agent does not hold up other users of the map.
    std::lock_guard lock(runtime.session_processes_mutex);
    auto found = runtime.session_processes.find(s.key);
    if (found == runtime.session_processes.end() ||
        found->second.binding_id() != handle->binding_id()) {
      return AttemptResult{Attempt::Changed, std::nullopt, {}};
    }
  }
  auto metadata = acp::wait_agent_metadata(*handle);
  if (!metadata) return std::unexpected(metadata.error().text);
  auto blocks = prompt_content_blocks(s.prompt, s.resources,
                                      metadata->agent_capabilities.prompt_capabilities.image);
  if (!blocks) return std::unexpected(std::move(blocks).error());

  const auto& binding = *handle->binding();
  auto gate = binding.prompt_gate->lock();
  if (!gate) return std::unexpected(std::string("ACP prompt gate was not acquired"));
  std::uint8_t expected = kIdle;
  // Test and change are one atomic step, so two submitters cannot both find the state idle. On
  // failure the state stays as it was.
  if (!handle->route().prompt_state->compare_exchange_strong(expected, kSubmitted)) {
    return std::unexpected(std::string("an ACP prompt is already running for this thread"));
  }
  // fetch_add returns the old value, so a counter at 4 gives turn 5. It runs after the state is
  // claimed, so a refused prompt uses up no number.
  const std::uint64_t turn = binding.started_turns->fetch_add(1) + 1;
  auto [reply_tx, reply_rx] = base::sync::oneshot<acp::TurnResult>();
  acp::touch_last_used(*handle);
  acp::PromptTurnRequest request{std::move(*blocks), s.acp_session_id, s.events, turn,
                                 std::move(reply_tx)};
  // After a failed send the state must return to idle, or later prompts on this route would be
  // refused as already running.
  if (auto sent = binding.prompt_tx.send(std::move(request)); !sent) {
    // The worker is gone: the request comes back and is dropped here.
    handle->route().prompt_state->store(kIdle);
    return AttemptResult{Attempt::WorkerGone, std::nullopt, handle->binding_id()};
  }
  return AttemptResult{
      Attempt::Sent, TurnTicket{s.key, handle->binding_id(), s.runtime, std::move(reply_rx)}, {}};
}

std::expected<void, std::string> bind(const PromptSubmission& s) {
  auto bound = acp::replace_session_process(*s.runtime, s.key, s.agent, s.cwd, s.limits,
                                            s.auto_approve, s.events);
  if (!bound) return std::unexpected(bound.error().text);
  return {};
}

}  // namespace

std::expected<TurnTicket, std::string> submit_prompt(const PromptSubmission& s) {
  if (auto bound = bind(s); !bound) return std::unexpected(bound.error());
  // Both retry outcomes share these two attempts: Changed at 0 followed by WorkerGone at 1 ends
  // with the closed worker error, without a further bind.
  for (int number = 0; number < 2; ++number) {
    auto result = attempt(s, number);
    if (!result) return std::unexpected(std::move(result).error());
    switch (result->outcome) {
      case Attempt::Sent:
        return std::move(*result->ticket);
      case Attempt::Changed:
        if (number == 1)
          return std::unexpected(
              std::string("ACP session process changed while scheduling the prompt"));
        break;
      case Attempt::WorkerGone:
        // The cleanup comes before the check of the attempt number, so the second dead binding is
        // detached as well. Passing the id limits this to the binding that failed.
        acp::discard_binding_if_current(*s.runtime, s.key, result->binding_id);
        s.runtime->pending_interactions->close_session_interactions(result->binding_id);
        if (number == 1) return std::unexpected(std::string("agent session worker is closed"));
        if (auto bound = bind(s); !bound) return std::unexpected(bound.error());
        break;
    }
  }
  // At number 1 each outcome returns inside the switch, so the loop does not run out; this return
  // only completes the function.
  return std::unexpected(std::string("ACP session process changed while scheduling the prompt"));
}

}  // namespace tarsk::app
