#pragma once

// The session worker of a binding (`run_agent_session_worker`): the one
// thread that carries out the prompts of one logical session on one agent
// process, strictly one after the other, started when the runtime binds the
// session to the process and ended once the binding's request sender is gone
// and its queue is empty.
//
// For each request:
//   1-3. the session's turn lock, or the cancellation reaching the request's
//        turn number first (a cancelled request is answered without waiting
//        for the process; when both are ready the choice is a coin toss);
//   4.   the session's updates now go to the request's events;
//   5.   the process's prompt lock (one turn per process), or the
//        cancellation;
//   6-8. the process's start awaited, the connection fetched, the turn run;
//   9.   a drain of the notification queue, so that every update of the turn
//        is delivered before its result ("ACP notification worker exited" /
//        "ACP notification drain failed" replace the result);
//   10-12. the event route emptied, the result delivered (`deliver_turn_result`).
// No failure ends the worker; every request gets exactly one result.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "acp-client/runtime/notification_queue.hpp"
#include "acp-client/runtime/notification_router.hpp"
#include "acp-client/runtime/process_slots.hpp"
#include "acp-client/runtime/prompt_turn.hpp"
#include "acp-client/runtime/session_route.hpp"
#include "base/sync/fifo.hpp"
#include "base/sync/wait_lock.hpp"
#include "base/sync/watch.hpp"

namespace tarsk::acp {

using PromptTurnSender = base::sync::FifoSender<PromptTurnRequest>;
using PromptTurnReceiver = base::sync::FifoReceiver<PromptTurnRequest>;

// What the worker keeps of its binding and of the process. None of it holds
// the binding or the process record themselves: dropping the binding's last
// handle is what ends the worker.
struct SessionWorkerHandles {
  // The logical session.
  base::sync::WatchReceiver<std::uint64_t> cancellation;
  std::shared_ptr<base::sync::WaitLock> turn_lock;
  std::shared_ptr<std::atomic<std::uint64_t>> active_turns;
  SessionRoute route;  // event route, session state, prompt state, auto-approve
  std::shared_ptr<base::sync::WaitLock> dispatch_lock;
  std::shared_ptr<DispatchWrites> dispatch_writes;
  std::shared_ptr<std::atomic<std::uint64_t>> last_finished_turn;
  base::sync::WatchSender<std::uint64_t> finished_turns;
  std::function<std::chrono::nanoseconds()> control_timeout;
  std::filesystem::path cwd;
  // The process.
  std::shared_ptr<base::sync::WaitLock> prompt_lock;
  StatusReceiver status;
  std::shared_ptr<MetadataSlot> metadata;
  std::shared_ptr<ConnectionSlot> connection;
  NotificationSender notifications;
  std::shared_ptr<NotificationRouter> routes;
  std::shared_ptr<base::sync::WaitLock> open_lock;
  std::chrono::milliseconds initialize_timeout = std::chrono::seconds(120);
};

// The worker's body; returns once the request channel is closed and empty,
// or `stop` is requested and it is empty (what was queued still gets its
// result).
void run_agent_session_worker(PromptTurnReceiver requests, SessionWorkerHandles handles,
                              std::stop_token stop = {});

// The result of a request cancelled before its turn ran: "ACP agent
// metadata is not ready", or a "cancelled" outcome of the session's state.
TurnResult cancelled_before_start_outcome(const SessionWorkerHandles& handles);

// The turn-ended event, the last finished turn, the finished-turn channel,
// prompt state 0, then the reply (a requester gone away is ignored).
void deliver_turn_result(const SessionWorkerHandles& handles, PromptTurnRequest& request,
                         TurnResult result);

// Waits until the process has left its start: the `Failed` text, "agent
// process exited during startup", "agent initialize timed out", or "ACP
// agent launch was cancelled" once `stop` is requested.
std::expected<void, std::string> await_agent_start(const StatusReceiver& status,
                                                   std::chrono::milliseconds timeout,
                                                   std::stop_token stop = {});

}  // namespace tarsk::acp
