/*
 * Runs one agent connection task for a test and keeps the test's ends of its channels. The
 * constructor creates the status, notification and keep-alive channels, gives one end of each to
 * the task, and shares the slots and closing flag with it. A test then waits on statuses or
 * notifications and ends the task by release, abort or destruction. The free functions set up
 * Python or Node agents to run and check whether a process has ended.
 */
#include "acp-client/testing/agent_harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/test_paths.hpp"

namespace tarsk::acp::testing {

namespace fs = std::filesystem;

// Looks before it checks the deadline, so even a zero wait examines the process once. A stat file
// that cannot be read counts as gone.
bool process_gone(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter follows the program name, which is in parentheses and may itself contain
    // spaces or parentheses, hence the search from the end. In "42 (a) b) Z" the last ")" is at
    // index 8 and the state at index 10.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

AgentUnderTest::AgentUnderTest(ConfiguredAgent agent, std::shared_ptr<RouteLookup> routes,
                               std::shared_ptr<InteractionHandlers> interactions)
    : status(base::sync::watch(AgentStartupStatus::starting()).second) {
  // Replaces the receiver from the initializer list, which is not connected to the task. This
  // pair's sender goes into the inputs below.
  auto [status_tx, status_rx] = base::sync::watch(AgentStartupStatus::starting());
  status = std::move(status_rx);
  auto [queue_tx, queue_rx] = base::sync::fifo<NotificationWork>();
  notifications.emplace(std::move(queue_rx));
  auto [alive_tx, alive_rx] = base::sync::fifo<KeepAlive>();
  keep_alive.emplace(std::move(alive_tx));
  // The values are given by position and must follow the field order of AgentConnectionInputs.
  AgentConnectionInputs inputs{std::move(agent),
                               std::move(status_tx),
                               closing,
                               metadata,
                               connection,
                               std::move(alive_rx),
                               {std::move(queue_tx), std::move(routes), std::move(interactions)},
                               {},
                               std::nullopt};
  task = std::make_unique<AgentConnectionTask>(std::move(inputs));
}

AgentUnderTest::~AgentUnderTest() {
  // Dropped before the task is destroyed, so that the connection is free to end. Left to member
  // destruction, the task would go first, as it is declared last.
  keep_alive.reset();
  task.reset();
}

std::optional<AgentStartupStatus> AgentUnderTest::wait_started(std::chrono::milliseconds timeout) {
  auto got = status.wait_for(
      [](const AgentStartupStatus& s) { return s.kind != AgentStartupStatus::Kind::Starting; },
      base::sync::Wait::within(timeout));
  if (!got) return std::nullopt;
  return *got;
}

std::optional<std::string> AgentUnderTest::wait_failed(std::chrono::milliseconds timeout) {
  // Other statuses, a successful start included, do not end this wait.
  auto got = status.wait_for(
      [](const AgentStartupStatus& s) { return s.kind == AgentStartupStatus::Kind::Failed; },
      base::sync::Wait::within(timeout));
  if (!got) return std::nullopt;
  return got->text;
}

std::optional<NotificationWork> AgentUnderTest::next_notification(
    std::chrono::milliseconds timeout) {
  auto item = notifications->recv(base::sync::Wait::within(timeout));
  if (!item) return std::nullopt;
  return std::move(*item);
}

void AgentUnderTest::release() { keep_alive.reset(); }

void AgentUnderTest::abort() {
  task->abort();
  task->join();
}

bool AgentUnderTest::wait_finished(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Tested before the deadline, so a task that has already ended gives true even with a zero
  // timeout.
  while (!task->finished()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  task->join();
  return true;
}

std::string python_program() {
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

ConfiguredAgent python_agent(const std::string& folder, const std::string& name,
                             const std::string& script) {
  const std::string path = folder + "/" + name + ".py";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before an agent can be started on it. An earlier script of the same name is overwritten.
  std::ofstream(path) << script;
  ConfiguredAgent agent;
  agent.id = name;
  agent.name = name;
  agent.command = python_program();
  // With -u Python does not buffer its output, so messages reach the pipe as they are written.
  agent.args = {"-u", path};
  return agent;
}

std::optional<std::string> acp_sdk_folder() {
  const std::string folder =
      tarsk::testing::source_dir() + "/.cache/acp-node/node_modules/@agentclientprotocol/sdk";
  // Tests for a file inside the package, so a bare or incomplete folder counts as not installed.
  if (!fs::exists(folder + "/dist/v1/stable/acp.js")) return std::nullopt;
  return folder;
}

// Does not fail when the SDK is not installed; a test has to check acp_sdk_folder first.
ConfiguredAgent sdk_agent(const std::string& scenario) {
  ConfiguredAgent agent;
  agent.id = "scripted-" + scenario;
  agent.name = "Scripted " + scenario;
  agent.command = "node";
  agent.args = {tarsk::testing::source_dir() + "/tests/acp/scripted_agent.mjs",
                acp_sdk_folder().value_or(""), scenario};
  return agent;
}

}  // namespace tarsk::acp::testing
