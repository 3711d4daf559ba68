#pragma once

// An agent process's connection task with every shared part a test needs to
// look at: the status channel, the notification queue, the slots, one
// keep-alive sender and the closing flag (the process record's share of
// them, without the record itself).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp-client/runtime/agent_connection.hpp"

namespace tarsk::acp::testing {

using namespace std::chrono_literals;

class AgentUnderTest {
 public:
  explicit AgentUnderTest(ConfiguredAgent agent, std::shared_ptr<RouteLookup> routes = nullptr,
                          std::shared_ptr<InteractionHandlers> interactions = nullptr);
  ~AgentUnderTest();

  // The first status that is not Starting; none when the channel closed
  // while Starting or the time-out passed.
  std::optional<AgentStartupStatus> wait_started(std::chrono::milliseconds timeout = 60s);
  // The first Failed status.
  std::optional<std::string> wait_failed(std::chrono::milliseconds timeout = 60s);
  // The next queued notification, waiting at most `timeout`.
  std::optional<NotificationWork> next_notification(std::chrono::milliseconds timeout = 30s);
  // Drops the keep-alive sender: the connection may end.
  void release();
  // Aborts the task and waits for it.
  void abort();
  // Waits for the task to end (true) or the time-out.
  bool wait_finished(std::chrono::milliseconds timeout = 30s);

  StatusReceiver status;
  std::shared_ptr<MetadataSlot> metadata = std::make_shared<MetadataSlot>();
  std::shared_ptr<ConnectionSlot> connection = std::make_shared<ConnectionSlot>();
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::optional<NotificationReceiver> notifications;
  std::optional<KeepAliveSender> keep_alive;
  std::unique_ptr<AgentConnectionTask> task;
};

// Whether the process is gone, or a zombie waiting for whoever inherited it
// to reap it, within `wait`.
bool process_gone(pid_t pid, std::chrono::milliseconds wait = 10s);

// python3 (Debian's, when there).
std::string python_program();
// Writes a Python script into `folder` and gives the agent that runs it.
ConfiguredAgent python_agent(const std::string& folder, const std::string& name,
                             const std::string& script);
// The node_modules folder of the ACP SDK test peer, when it is installed.
std::optional<std::string> acp_sdk_folder();
// The scripted SDK agent running `scenario` (tests/acp/scripted_agent.mjs).
ConfiguredAgent sdk_agent(const std::string& scenario);

}  // namespace tarsk::acp::testing
