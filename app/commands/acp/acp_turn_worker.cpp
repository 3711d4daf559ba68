/*
 * Finishes an agent's turn on a thread of its own: waits for the outcome, gathers the transcript
 * and tool calls, stores the result and emits a done or error event. TurnWorkerSlot gets the
 * thread before there is a turn to run, and the turn's context reaches it later through a one-shot
 * channel. run_turn_worker then works in a fixed order, because the forwarder must have ended
 * before the transcript is taken, and the final result must be known before tool calls are
 * settled. Storing comes before the event on both the success and the error path.
 */
#include "app/commands/acp/acp_turn_worker.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/acp/acp_events.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"
#include "core/repo/acp/acp_message_store.hpp"
#include "platform/task_threads.hpp"

namespace tarsk::app {
namespace {

using Json = base::json::Json;
using base::json::optional_json;

constexpr std::string_view kTurnTarget = "tarsk_lib::commands::acp";
// The error text of a turn whose channel closes without an outcome; it ends up in the stored
// message and in the error event.
constexpr std::string_view kWorkerExited = "agent session worker exited";

void log_error(std::string_view message, std::string_view key, const std::string& value,
               const std::string& thread_id) {
  base::log::error(kTurnTarget, "{}",
                   base::log::log_line(message, {{key, value}, {"thread_id", thread_id}}));
}
void log_warn(std::string_view message, std::string_view key, const std::string& value,
              const std::string& thread_id) {
  base::log::warn(kTurnTarget, "{}",
                  base::log::log_line(message, {{key, value}, {"thread_id", thread_id}}));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A negative span cast to unsigned would become a huge duration, so it counts as 0. Parts of a
  // millisecond are dropped: 1999 microseconds give 1.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Failing to get a connection comes back the same way as a failed write, so callers handle both in
// one branch.
core::Result<void> persist(const TurnWorkerContext& ctx, std::string_view content,
                           std::string_view message_status, std::string_view thread_status,
                           std::string meta, std::optional<std::string> session_id) {
  auto conn = ctx.db.acquire();
  if (!conn) return std::unexpected(conn.error());
  return core::persist_turn_result(**conn, ctx.thread_id, ctx.message_id, content, message_status,
                                   thread_status, std::move(meta), std::move(session_id));
}

}  // namespace

std::string terminal_tool_status(const acp::TurnResult& result) {
  // Looks for a part of the word in any ASCII case, so "Cancelled" and "canceled" both match. A
  // failed turn has no stop reason and gives "error", as does a turn that stopped for another
  // reason.
  if (result &&
      base::unicode::ascii_lowercase(result->stop_reason).find("cancel") != std::string::npos) {
    return "cancelled";
  }
  return "error";
}

std::string turn_metadata_json(std::uint64_t duration_ms,
                               const std::vector<AcpToolCallRecord>& tool_calls) {
  // Starts as an array so that a turn without tool calls stores "toolCalls":[] and not null.
  // Optional fields that aren't set still get their key in each item.
  Json calls = Json::array();
  for (const auto& record : tool_calls) {
    Json item = Json::object();
    item["toolCallId"] = record.tool_call_id;
    item["toolName"] = record.tool_name;
    item["status"] = record.status;
    item["input"] = optional_json(record.input);
    item["output"] = optional_json(record.output);
    item["approvalStatus"] = optional_json(record.approval_status);
    item["approvalOptionId"] = optional_json(record.approval_option_id);
    item["approvalOptionKind"] = optional_json(record.approval_option_kind);
    item["approvalLabel"] = optional_json(record.approval_label);
    calls.push_back(std::move(item));
  }
  Json meta = Json::object();
  meta["duration_ms"] = duration_ms;
  meta["toolCalls"] = std::move(calls);
  return base::json::compact(meta);
}

void run_turn_worker(TurnWorkerContext ctx) {
  // 1. The outcome; a channel closed without one is a failure.
  acp::TurnResult result = std::unexpected(std::string(kWorkerExited));
  if (auto received = ctx.ticket.outcome.recv()) result = std::move(*received);

  // 2. A failed turn's session goes first, with its questions.
  if (!result && ctx.ticket.runtime) {
    acp::discard_binding_if_current(*ctx.ticket.runtime, ctx.ticket.thread_id,
                                    ctx.ticket.binding_id);
    ctx.ticket.runtime->pending_interactions->close_session_interactions(ctx.ticket.binding_id);
  }

  // 3-4. The forwarder's end, then its transcript (nothing writes it any
  // more: it is taken, not copied). A turn past its bound on text failed.
  if (auto failure = ctx.forwarder.wait())
    log_error("ACP event forwarder failed", "error", *failure, ctx.thread_id);
  std::string transcript;
  {
    std::lock_guard lock(ctx.transcript->mutex);
    transcript = std::move(ctx.transcript->text);
    // A moved-from string has no specified value; clearing it leaves the shared transcript empty
    // for certain.
    ctx.transcript->text.clear();
    // This replaces a success as well as an earlier error, so it has to come before the tool
    // status and the branch on `result` below.
    if (ctx.transcript->failure) result = std::unexpected(*ctx.transcript->failure);
  }

  // 5-8. Duration, tool calls, metadata.
  const std::uint64_t duration_ms = elapsed_ms(ctx.started);
  // Uses the final result: a turn that was cancelled but also has a transcript failure settles its
  // calls with "error".
  const auto records = settle_tool_calls(*ctx.tool_calls, terminal_tool_status(result));
  const std::string meta = turn_metadata_json(duration_ms, records);

  if (result) {
    // The transcript is only viewed here and is moved into an event afterwards, so both branches
    // below still have the full text.
    auto stored = persist(ctx, transcript, "done", "idle", meta, result->acp_session_id);
    if (stored) {
      // Sent only once the turn is stored, so a listener that reads the message back finds the
      // finished one. If the event can't be sent, the stored turn stands and a warning is logged.
      if (!emit_acp_event(
              ctx.app, kAcpDoneEvent,
              acp_done_payload({ctx.thread_id, ctx.message_id, result->stop_reason,
                                result->acp_session_id, std::move(transcript), duration_ms}))) {
        log_warn("failed to emit acp-done", "error", "no event sink", ctx.thread_id);
      }
      return;
    }
    const std::string error = stored.error().display();
    log_error("failed to persist completed ACP turn", "error", error, ctx.thread_id);
    if (ctx.ticket.runtime) acp::discard_logical_session(*ctx.ticket.runtime, ctx.thread_id);
    // The answer could not be stored, so the turn is reported as an error, with the transcript in
    // the event to let the listener still have the text.
    if (!emit_acp_event(ctx.app, kAcpErrorEvent,
                        acp_error_payload({ctx.thread_id, ctx.message_id,
                                           "Failed to persist ACP response: " + error,
                                           std::move(transcript), duration_ms}))) {
      log_warn("failed to emit ACP persistence error", "emit_error", "no event sink",
               ctx.thread_id);
    }
    return;
  }

  const std::string& error = result.error();
  std::string content = std::move(transcript);
  // The text so far is kept and the error follows after a blank line: "Hi" becomes "Hi\n\nError:
  // agent session worker exited". With no text, the content starts at "Error: ".
  content += content.empty() ? "Error: " : "\n\nError: ";
  content += error;
  // A failed write is only logged, and the event below still goes out, so the listener learns that
  // the turn is over. `content` is moved only after this call.
  if (auto stored = persist(ctx, content, "error", "error", meta, std::nullopt); !stored) {
    log_error("failed to persist ACP error state", "error", stored.error().display(),
              ctx.thread_id);
  }
  if (!emit_acp_event(ctx.app, kAcpErrorEvent,
                      acp_error_payload({ctx.thread_id, ctx.message_id, error, std::move(content),
                                         duration_ms}))) {
    log_warn("failed to emit acp-error", "error", "no event sink", ctx.thread_id);
  }
}

std::expected<TurnWorkerSlot, std::string> TurnWorkerSlot::start(const AppHandle& app) {
  auto [sender, receiver] = base::sync::oneshot<TurnWorkerContext>();
  // Held by a shared pointer so that the task can be copied without copying the receiver.
  auto waiting =
      std::make_shared<base::sync::OneShotReceiver<TurnWorkerContext>>(std::move(receiver));
  auto task = [waiting] {
    // An exception from the turn is logged here and doesn't pass on into the thread that runs the
    // task.
    try {
      // A sender dropped unsent: the hand-over failed, there is no turn.
      if (auto context = waiting->recv()) run_turn_worker(std::move(*context));
    } catch (const std::exception& error) {
      base::log::error(kTurnTarget, "ACP turn worker failed: {}", error.what());
    } catch (...) {
      base::log::error(kTurnTarget, "ACP turn worker failed");
    }
  };
  // The thread is claimed before the turn is handed over, so a caller learns of a shutdown while
  // it still holds the context. Having no thread pool is reported the same way.
  if (app.threads == nullptr || !app.threads->spawn(std::move(task)))
    return std::unexpected(std::string("the program is shutting down"));
  return TurnWorkerSlot(std::move(sender));
}

// A failed send gives the context back in its error, and run_turn_worker then blocks the calling
// thread until the turn has finished. The sender is one-shot, so a slot serves one turn.
void TurnWorkerSlot::run(TurnWorkerContext context) {
  if (auto unsent = sender_.send(std::move(context)); !unsent) {
    // Its thread is gone (it waits for the turn until then, so this does
    // not happen): the turn ends here.
    run_turn_worker(std::move(unsent).error());
  }
}

}  // namespace tarsk::app
