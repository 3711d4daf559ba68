/*
 * Takes prompt requests off a queue and runs each as one turn, under two nested locks: the
 * session's turn lock, held from before the run until the result is delivered, and the process's
 * prompt lock, held only inside `run_on_process`. Waiting for either lock races against a watched
 * number that cancels turns. Failures travel as the error side of a `TurnResult`, so the loop has
 * one exit path per request, through `deliver_turn_result`. The session state is read under its
 * own mutex, held just long enough to copy from it.
 */
#include "acp-client/runtime/session_worker.hpp"

#include <random>

namespace tarsk::acp {

namespace {

// Only `Taken` leaves the caller's guard filled; the other two become the request's result through
// `cancelled_or_closed`.
enum class LockRace { Taken, Cancelled, ChannelClosed };

// The generator is per thread, so tosses need no lock and the random device is read once per
// thread.
bool coin_toss() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1U) != 0;
}

// The lock, or the cancellation reaching `turn` first. When both are ready
// at once a coin decides, so neither side is favoured.
LockRace lock_unless_cancelled(base::sync::WaitLock& lock,
                               const base::sync::WatchReceiver<std::uint64_t>& cancellation,
                               std::uint64_t turn, base::sync::WaitLock::Guard& guard) {
  // The watched value is a high-water mark: at 5 it cancels turns 4 and 5, while turn 6 still
  // waits for its lock.
  const auto reached = [turn](std::uint64_t value) { return value >= turn; };
  if (reached(cancellation.borrow())) {
    // `try_lock` comes first, so the coin is tossed only when both sides are ready. On a lost toss
    // `free` goes out of scope with the `if`, which gives the lock back before `Cancelled` is
    // returned.
    if (auto free = lock.try_lock(); free && coin_toss()) {
      guard = std::move(*free);
      return LockRace::Taken;
    }
    return LockRace::Cancelled;
  }
  // `stop` has to outlive the wait below, since its token is what interrupts the lock.
  auto stop = cancellation.stop_when(reached, true);
  auto taken = lock.lock({.stop = stop.token()});
  if (taken) {
    guard = std::move(*taken);
    return LockRace::Taken;
  }
  // A failed wait does not say why it ended, so the value is read again: if it has reached the
  // turn this was a cancellation, otherwise the channel closed.
  return reached(cancellation.borrow()) ? LockRace::Cancelled : LockRace::ChannelClosed;
}

TurnResult cancelled_or_closed(const SessionWorkerHandles& handles, LockRace race) {
  if (race == LockRace::ChannelClosed)
    return std::unexpected(std::string("ACP prompt cancellation channel closed"));
  return cancelled_before_start_outcome(handles);
}

// Steps 5 to 8: the process's part of a turn.
TurnResult run_on_process(const SessionWorkerHandles& handles, const PromptTurnRequest& request) {
  // Declared at function scope so that the process stays reserved through the startup wait and the
  // whole turn, and is released on each return path.
  base::sync::WaitLock::Guard prompt_lock;
  if (auto race = lock_unless_cancelled(*handles.prompt_lock, handles.cancellation,
                                        request.turn_number, prompt_lock);
      race != LockRace::Taken) {
    return cancelled_or_closed(handles, race);
  }
  // Comes before the connection is fetched, because a process that is still starting may have no
  // connection to copy yet.
  if (auto started = await_agent_start(handles.status, handles.initialize_timeout); !started) {
    return std::unexpected(std::move(started).error());
  }
  std::optional<jsonrpc::ConnectionContext> connection = handles.connection->copy();
  if (!connection || !*connection)
    return std::unexpected(std::string("ACP connection is not ready"));
  // Apart from the moved connection, the context mostly borrows raw pointers from `handles`, which
  // must therefore outlive the call to `run_prompt_turn`.
  PromptTurnContext context{
      .connection = std::move(*connection),
      .metadata = handles.metadata.get(),
      .route = &handles.route,
      .dispatch_lock = handles.dispatch_lock.get(),
      .dispatch_writes = handles.dispatch_writes.get(),
      .control_timeout = handles.control_timeout(),
      .cwd = handles.cwd,
      .routes = handles.routes.get(),
      .open_lock = handles.open_lock.get(),
  };
  return run_prompt_turn(context, request);
}

}  // namespace

std::expected<void, std::string> await_agent_start(const StatusReceiver& status,
                                                   std::chrono::milliseconds timeout,
                                                   std::stop_token stop) {
  // The parameter is const, so the wait runs on a local copy of the receiver.
  StatusReceiver watching = status;
  auto settled = watching.wait_for(
      [](const AgentStartupStatus& s) { return s.kind != AgentStartupStatus::Kind::Starting; },
      base::sync::Wait::within(timeout, std::move(stop)));
  if (!settled) {
    if (settled.error() == base::sync::WaitEnd::Closed) {
      return std::unexpected(std::string("agent process exited during startup"));
    }
    if (settled.error() == base::sync::WaitEnd::Stopped) {
      return std::unexpected(std::string("ACP agent launch was cancelled"));
    }
    return std::unexpected(std::string("agent initialize timed out"));
  }
  // Leaving `Starting` is not yet success: a failed start also ends the wait, and its text becomes
  // the error.
  if (settled->kind == AgentStartupStatus::Kind::Failed) return std::unexpected(settled->text);
  return {};
}

TurnResult cancelled_before_start_outcome(const SessionWorkerHandles& handles) {
  std::optional<AgentMetadata> agent = handles.metadata->copy();
  if (!agent) return std::unexpected(std::string("ACP agent metadata is not ready"));
  std::lock_guard lock(handles.route.session_state->mutex);
  SessionStateSnapshot snapshot =
      session_state_snapshot(handles.route.session_state->state, *agent);
  // Copied out before the call, because argument evaluation order is unspecified and the snapshot
  // might otherwise be moved from before its id is read.
  std::string id = snapshot.session_id;
  return cancelled_turn_outcome(std::move(id), std::move(snapshot));
}

void deliver_turn_result(const SessionWorkerHandles& handles, PromptTurnRequest& request,
                         TurnResult result) {
  events::TurnFinished ended;
  if (result) {
    ended.stop_reason = result->stop_reason;
    ended.session_id = result->acp_session_id;
  } else {
    // A failed turn still produces a finished event: a startup timeout gives the stop reason
    // "error: agent initialize timed out", with the session id taken from the shared state because
    // there is no outcome to take it from.
    ended.stop_reason = "error: " + result.error();
    std::lock_guard lock(handles.route.session_state->mutex);
    ended.session_id = handles.route.session_state->state.acp_session_id;
  }
  (void)request.events.send(std::move(ended));
  // Stored before the channel is notified, so whoever wakes on the number finds the stored value
  // already updated. The reply goes last because it moves `result` away.
  handles.last_finished_turn->store(request.turn_number);
  (void)handles.finished_turns.send(request.turn_number);
  handles.route.set_prompt(PromptState::Idle);
  (void)request.reply.send(std::move(result));
}

void run_agent_session_worker(PromptTurnReceiver requests, SessionWorkerHandles handles,
                              std::stop_token stop) {
  while (auto received = requests.recv(base::sync::Wait::until_stopped(stop))) {
    PromptTurnRequest request = std::move(*received);
    // The subscription of this request: the value current now counts.
    const base::sync::WatchReceiver<std::uint64_t> cancellation = handles.cancellation;

    base::sync::WaitLock::Guard turn_lock;
    if (auto race =
            lock_unless_cancelled(*handles.turn_lock, cancellation, request.turn_number, turn_lock);
        race != LockRace::Taken) {
      deliver_turn_result(handles, request, cancelled_or_closed(handles, race));
      continue;
    }

    // Counted only once the turn lock is held; the cancelled path above skips both this and the
    // matching decrement.
    handles.active_turns->fetch_add(1);
    handles.route.event_sink->install(request.events);

    // An error or a cancellation in here does not leave the loop body, so the drain and the
    // cleanup below run for it too.
    TurnResult result = run_on_process(handles, request);

    // Every update of the turn is routed before its result goes out.
    if (auto drained = drain_notifications(handles.notifications); !drained) {
      result = std::unexpected(std::move(drained).error());
    }
    // Must follow the drain: emptied earlier, the sink would have nowhere to send updates still in
    // the queue. The count also drops before delivery, so a requester holding its reply no longer
    // sees this turn as active.
    handles.route.event_sink->install(std::nullopt);
    handles.active_turns->fetch_sub(1);
    deliver_turn_result(handles, request, std::move(result));
  }
}

}  // namespace tarsk::acp
