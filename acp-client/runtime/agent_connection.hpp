#pragma once

// The connection task of an agent process (`watch_agent_process`): starts
// the agent's child, runs the JSON-RPC connection over its standard output
// and input with the agent handler set and the initialize handshake as its
// main task, and when the connection ends acts as the process watcher.
//
// 1. The child starts (AgentTransport); a start failure is the connection's
//    error (the OS error's text).
// 2. The connection runs until the first of: the agent's output ends (the
//    close callback's "agent transport closed"), the handshake fails, a
//    request task fails, or, after a successful handshake, every keep-alive
//    sender is gone (success).
// 3. An agent that has exited ends with its exit report in place of the
//    connection's error ("Process exited with …", taken once its output
//    closes); a child that exits while its output stays open ends the
//    connection with that report as well (debug "Protocol transport
//    remained open after successful agent process exit; stopping it" for an
//    exit status of 0).
// 4. The child's process group is ended when it still runs; the closing
//    flag is set.
// 5. On an error: the failure text (`summarize_agent_exit_error` of the
//    error's display text and the agent's command), the warning "acp live
//    session exited" with the agent's name and the error, and the status
//    Failed "agent process exited: {failure text}", whatever it held before.
//    A success publishes nothing.
// An aborted task (`abort`, the retirement of the process) ends the
// connection and the child and runs none of the watcher steps.
//
// The task runs on a thread of its own, owned by `AgentConnectionTask`; the
// connection adds a reader thread, a standard-error drain and one thread per
// agent request. None of them holds the process record: the record's last
// copy going (its keep-alive senders with it) is what lets the connection
// end. Dropping the task aborts and joins it, which ends the child and may
// wait up to about a second: never drop it under a runtime lock.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "acp-client/runtime/agent_handlers.hpp"
#include "acp-client/runtime/configured_agent.hpp"
#include "acp-client/runtime/process_slots.hpp"

namespace tarsk::acp {

// What the process record hands its connection task.
struct AgentConnectionInputs {
  // The agent to launch, its PATH already completed.
  ConfiguredAgent agent;
  StatusSender status;
  std::shared_ptr<std::atomic<bool>> closing;
  std::shared_ptr<MetadataSlot> metadata;
  std::shared_ptr<ConnectionSlot> connection;
  KeepAliveReceiver keep_alive;
  // The incoming side: the notification queue, the route lookup and the
  // interaction handlers.
  AgentHandlerContext handlers;
  // The launch-option discovery, started once after Ready (see initialize.hpp).
  std::function<void()> start_discovery;
  std::optional<base::sync::WatchSender<bool>> discovery_done;
};

void watch_agent_process(AgentConnectionInputs inputs, std::stop_token abort);

class AgentConnectionTask {
 public:
  explicit AgentConnectionTask(AgentConnectionInputs inputs);
  AgentConnectionTask(const AgentConnectionTask&) = delete;
  AgentConnectionTask& operator=(const AgentConnectionTask&) = delete;
  // Aborts and joins.
  ~AgentConnectionTask();

  // Ends the connection and the child without the watcher steps; returns
  // at once.
  void abort();
  bool finished() const { return finished_->load(); }
  // Waits for the task to end.
  void join();

 private:
  std::shared_ptr<std::atomic<bool>> finished_;
  std::jthread thread_;
};

}  // namespace tarsk::acp
