#pragma once

// The cancellation registry of built-in agent runs in flight.
//
//   std::stop_source cancel;
//   register_agent_run(*state, conversation_id, run_id, cancel);
//   AgentRunGuard guard(app, state->active_agent_runs, conversation_id, run_id);
//   ... hand `guard` on to whoever owns the run; dropping it ends the entry.
//
// Cancellation is cooperative: `agent_cancel` sets the run's token and
// returns; the run looks at the token at its own check points. The entry
// stays after a cancel and goes only when its run's guard is released.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/state/app_state.hpp"

namespace tarsk::app {

inline constexpr std::string_view kAgentSessionNotFoundText = "Agent session not found";
inline constexpr std::string_view kNoMatchingAgentRunText =
    "No active agent run matched the cancellation request";

// Stores the run under its conversation, replacing any entry there.
void register_agent_run(ActiveAgentRuns& runs, std::string_view conversation_id,
                        std::string_view run_id, const std::stop_source& cancel);
inline void register_agent_run(AppState& state, std::string_view conversation_id,
                               std::string_view run_id, const std::stop_source& cancel) {
  register_agent_run(*state.active_agent_runs, conversation_id, run_id, cancel);
}

// Removes the conversation's entry only when it still carries `run_id`
// (byte-exact), so a late release of an older run never removes a newer
// run's entry. True when it removed one.
bool remove_agent_run(ActiveAgentRuns& runs, std::string_view conversation_id,
                      std::string_view run_id);

// Sets the token of the conversation's registered run. A `stream_id` that is
// not blank after trimming must equal the run id. False when no entry
// matched (nothing set).
bool cancel_agent_run(ActiveAgentRuns& runs, std::string_view conversation_id,
                      const std::optional<std::string>& stream_id);

// Ties one run to its registry entry. Move-only; released once, when its
// last owner drops it (or calls `release`). The release does not wait for
// the registry's lock: the removal runs as a task of the worker pool (inline
// when the program has none or the pool is shutting down).
class AgentRunGuard {
 public:
  AgentRunGuard() = default;
  AgentRunGuard(const AppHandle& app, std::shared_ptr<ActiveAgentRuns> runs,
                std::string conversation_id, std::string run_id);
  AgentRunGuard(AgentRunGuard&& other) noexcept;
  AgentRunGuard& operator=(AgentRunGuard&& other) noexcept;
  AgentRunGuard(const AgentRunGuard&) = delete;
  AgentRunGuard& operator=(const AgentRunGuard&) = delete;
  ~AgentRunGuard();

  void release();
  const std::string& conversation_id() const { return conversation_id_; }
  const std::string& run_id() const { return run_id_; }

 private:
  platform::WorkerPool* workers_ = nullptr;
  std::shared_ptr<ActiveAgentRuns> runs_;
  std::string conversation_id_;
  std::string run_id_;
};

// agent_cancel.
std::vector<CommandSpec> agent_run_commands();

}  // namespace tarsk::app
