#pragma once

// The end of every built-in agent run, whichever way it ended: the engine
// finished, failed, the user cancelled, or the run failed while it was
// prepared. One call stores what outlives the run (the engine history, the
// session totals, the assistant message's tokens, content and status),
// gathers every storage failure into one error text, and releases the
// conversation's run admission as its last effect. Of the events, only that
// release's `conversation-run-updated` goes out here; the caller reports the
// result afterwards.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/agent/agent_context.hpp"
#include "app/commands/turns/chat_stream_events.hpp"
#include "app/commands/turns/conversation_runs.hpp"
#include "cadrel-kit/types/messages.hpp"
#include "core/db.hpp"

namespace tarsk::app {

// The conversation's hold on its single running reply or agent run.
using ConversationRunAdmission = ConversationRunGuard;

inline constexpr std::string_view kAgentCancelledText = "Agent cancelled";

struct AgentRunUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

struct AgentRunFinalization {
  ConversationRunAdmission admission;  // released last
  std::optional<std::string> assistant_message_id;
  std::optional<std::string> final_content;
  std::optional<std::vector<cadrel::EngineMessage>> engine_messages;
  std::optional<PromptIds> prompt_ids;
  std::optional<std::string> error;
  std::string session_id;
  std::optional<AgentRunUsage> usage;
  double cost_usd = 0;
  bool keep_stored_context = false;
  bool cancel_requested = false;
};

struct AgentRunEnd {
  StreamOutcome outcome = StreamOutcome::complete;
  std::optional<std::string> error;
};

// Steps, in order, each failure appended and the next step run:
//  1. outcome: an error other than exactly "Agent cancelled" is an error;
//     else a cancel request or that text is cancelled; else complete;
//  2. the engine history serialised (unless kept or absent);
//  3. the session: status "idle", context, totals, updated_at;
//  4-6. with a message id: its tokens (with usage), its content (the final
//     content, or the stored one, with the error text under the stream-error
//     marker), its status ("error", "partial" or "complete");
//  7. any failure makes the outcome error (logged once, "Agent final
//     persistence failed");
//  8. the admission is released (announced, see agent_query).
// The 32-bit token total stops at its limits rather than wrapping.
AgentRunEnd finalize_agent_run(AgentRunFinalization run, const core::DbPool& db);

}  // namespace tarsk::app
