/*
 * Launches an agent child, runs a JSON-RPC connection over its pipes and reports how that
 * connection ended. The work happens on one thread: start the transport, run the handshake, wait
 * for the end, stop the child, then set the closing flag and publish any failure. A stop token is
 * the way in from outside; the thread signals its own end through a shared atomic flag.
 */
#include "acp-client/runtime/agent_connection.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "acp-client/jsonrpc/connection.hpp"
#include "acp-client/runtime/agent_transport.hpp"
#include "acp-client/runtime/exit_summary.hpp"
#include "acp-client/runtime/initialize.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"

namespace tarsk::acp {
namespace {

constexpr std::string_view kWatcherTarget = "tarsk_acp_client::runtime";
using namespace std::chrono_literals;

// How long after the agent's output closed its exit status is awaited, and
// how long a child that has exited may keep its output open.
constexpr auto kExitGrace = 2000ms;
constexpr auto kExitPeek = 100ms;

}  // namespace

void watch_agent_process(AgentConnectionInputs inputs, std::stop_token abort) {
  std::optional<std::string> error_text;
  auto transport = AgentTransport::start(inputs.agent);
  if (!transport) {
    error_text = transport.error();
  } else if (!abort.stop_requested()) {
    jsonrpc::RpcConnection::Options options;
    options.handlers = agent_handler_set(std::move(inputs.handlers));
    options.on_close = on_agent_transport_closed;
    jsonrpc::RpcConnection connection((*transport)->take_stdout(), (*transport)->take_stdin(),
                                      std::move(options));
    // Declared after the connection it captures by reference, so it is destroyed first, and its
    // destructor waits for a callback still running on another thread. If the stop was already
    // requested, the callback runs right here.
    std::stop_callback on_abort(abort, [&] { connection.end({}); });
    (*transport)
        ->on_lingering_exit(
            kExitGrace, [context = connection.context()](const std::string& report, bool success) {
              if (success)
                base::log::debug(
                    kWatcherTarget,
                    "Protocol transport remained open after successful agent process exit; "
                    "stopping it");
              context.end(std::unexpected(jsonrpc::RpcError::internal(report)));
            });
    connection.start();
    HandshakeParts parts{inputs.status,
                         inputs.metadata,
                         inputs.connection,
                         std::move(inputs.keep_alive),
                         std::move(inputs.start_discovery),
                         std::move(inputs.discovery_done)};
    auto main =
        initialize_agent_connection(connection.context(), std::move(parts), connection.ended());
    connection.end(std::move(main));
    auto end = connection.wait_end();
    // A peer whose output has closed, or whose input refused a write, has
    // exited or is exiting: its status is worth the longer wait.
    const bool peer_gone = connection.incoming_closed() || connection.outgoing_broken();
    connection.shutdown();
    if (!end && !abort.stop_requested()) {
      // The wait is 2000 ms when either pipe shows the peer gone and 100 ms otherwise; with no
      // report in that time, the connection's own error stands.
      error_text = end.error().display();
      // An agent that has exited says so itself, more readably.
      if (auto report = (*transport)->exit_report(peer_gone ? kExitGrace : kExitPeek))
        error_text = std::move(report);
    }
  }
  // Runs before the abort check, so an aborted task also stops its child.
  if (transport) (*transport)->shutdown();
  if (abort.stop_requested()) return;
  inputs.closing->store(true);
  if (!error_text) return;
  // Reading `inputs.agent` is still valid: the moves above took other members. The status gets
  // this summary, the log the full error.
  std::string failure = summarize_agent_exit_error(*error_text, inputs.agent.command);
  base::log::warn(kWatcherTarget, "{}",
                  base::log::log_line("acp live session exited",
                                      {{"agent", inputs.agent.name}, {"error", *error_text}}));
  inputs.status.send(AgentStartupStatus::failed("agent process exited: " + failure));
}

AgentConnectionTask::AgentConnectionTask(AgentConnectionInputs inputs)
    : finished_(std::make_shared<std::atomic<bool>>(false)) {
  thread_ = std::jthread([finished = finished_,
                          inputs = std::move(inputs)](std::stop_token abort) mutable {
    // An exception leaving the thread function would terminate the program.
    try {
      watch_agent_process(std::move(inputs), abort);
    } catch (const std::exception& e) {
      base::log::error(kWatcherTarget, "{}",
                       base::log::log_line("agent connection task failed", {{"error", e.what()}}));
    }
    finished->store(true);
  });
}

AgentConnectionTask::~AgentConnectionTask() {
  // Joining without the stop request would wait for as long as the agent keeps running.
  abort();
  join();
}

void AgentConnectionTask::abort() { thread_.request_stop(); }

void AgentConnectionTask::join() {
  // A thread cannot join itself, and a second call finds nothing joinable and returns.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tarsk::acp
