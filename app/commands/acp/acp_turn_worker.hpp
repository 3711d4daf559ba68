#pragma once

// The end of every prompt turn with an external agent (`run_turn_worker`):
// waits for the session worker's outcome and for the turn's forwarder,
// settles the tool calls still open, stores the reply and the thread's
// status in one repository call, then tells the interface with acp-done or
// acp-error. It is the only sender of those two events, and they always
// come after the rows hold their final state (or storing failed).
//
// A failed turn (also a session worker that went away without an answer:
// "agent session worker exited") first detaches the logical session when
// it is still the turn's binding and cancels that binding's pending
// questions, before it waits for the forwarder. A turn whose forwarder
// passed the bound on text is stored as failed with the forwarder's
// failure text, whatever the agent answered (its session is kept when the
// agent stopped as it was asked).
//
// The reply's `meta_json`: {"duration_ms":…,"toolCalls":[…]} compact, one
// object per tool call in first-seen order with toolCallId, toolName,
// status, input, output, approvalStatus, approvalOptionId,
// approvalOptionKind, approvalLabel (null when absent).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "acp-client/runtime/acp_runtime.hpp"
#include "acp-client/runtime/prompt_turn.hpp"
#include "app/commands/acp/acp_event_forwarder.hpp"
#include "app/dispatch/app_handle.hpp"
#include "base/sync/oneshot.hpp"
#include "core/db.hpp"

namespace tarsk::app {

// What a successful hand-over gives the turn worker.
struct TurnTicket {
  std::string thread_id;
  std::string binding_id;  // the session instance the prompt went to
  std::shared_ptr<acp::AcpRuntime> runtime;
  base::sync::OneShotReceiver<acp::TurnResult> outcome;
};

struct TurnWorkerContext {
  AppHandle app;
  TurnTask forwarder;
  std::string thread_id;
  std::shared_ptr<TurnTranscript> transcript;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<ToolCallTable> tool_calls;
  core::DbPool db;
  std::string message_id;
  TurnTicket ticket;
};

void run_turn_worker(TurnWorkerContext context);

// A turn's worker, started on one of the shell's task threads before the
// turn is handed over: a turn goes to its agent only once a thread that the
// shell joins at exit holds its end. Dropped without `run` (the hand-over
// failed), the worker ends at once; nothing else waits for it.
class TurnWorkerSlot {
 public:
  // "the program is shutting down" when the task threads take no more work
  // (or the handle has none): the turn is refused.
  static std::expected<TurnWorkerSlot, std::string> start(const AppHandle& app);
  // The worker takes the turn.
  void run(TurnWorkerContext context);

 private:
  explicit TurnWorkerSlot(base::sync::OneShotSender<TurnWorkerContext> sender)
      : sender_(std::move(sender)) {}
  base::sync::OneShotSender<TurnWorkerContext> sender_;
};

// The compact turn metadata.
std::string turn_metadata_json(std::uint64_t duration_ms,
                               const std::vector<AcpToolCallRecord>& tool_calls);
// "cancelled" for a completion whose stop reason contains "cancel" (ASCII
// case ignored), else "error" (also for every failure).
std::string terminal_tool_status(const acp::TurnResult& result);

}  // namespace tarsk::app
