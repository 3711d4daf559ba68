#pragma once

// The agent's child process as the connection's transport.
//
// The child: the agent's command (a bare name is looked up in the PATH of
// the agent's environment first, then in the program's own), its arguments,
// its environment entries set over the environment it inherits, the
// program's working folder, and three pipes. It runs under the process
// keeper (base/process/process_keeper.hpp) in a process group of its own, so
// an `npx` and the `node` it starts end together, with the transport or with
// the program, however the program ends. The exit status is the one the
// keeper passes on (a signal shows as 128 + its number).
//
// Its standard error is drained on a thread of the transport, keeping only
// the last 64 KiB (an agent may log there for hours; the failure text shows
// 400 characters of it). The same thread watches for the child's exit.
//
// The exit report: "Process exited with {status}: {stderr}" ({status}
// "exit status: 3" or "signal: 9 (SIGKILL)", {stderr} the kept tail without
// trailing white space; ": {stderr}" left out when there is none), or
// "Process exited with {status}" when standard error stayed open after the
// exit (warning "Agent stderr remained open after process exit; reporting
// status without it").

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "acp-client/runtime/configured_agent.hpp"

namespace tarsk::acp {

class AgentTransport {
 public:
  // The kept tail of the child's standard error.
  static constexpr std::size_t kStderrTailBytes = 64 * 1024;

  // Starts the child; fails with the OS error's text ("No such file or
  // directory (os error 2)").
  static std::expected<std::unique_ptr<AgentTransport>, std::string> start(
      const ConfiguredAgent& agent);

  AgentTransport(const AgentTransport&) = delete;
  AgentTransport& operator=(const AgentTransport&) = delete;
  ~AgentTransport();

  // The parent's ends of the child's output and input, handed over once
  // (-1 after that).
  int take_stdout();
  int take_stdin();
  pid_t pid() const;

  // Runs once, on the transport's thread, when the child has exited but its
  // output has not closed within `grace`: with the exit report and whether
  // the exit was a success. Set before anything can exit; cleared by
  // `shutdown`.
  void on_lingering_exit(std::chrono::milliseconds grace,
                         std::function<void(const std::string& report, bool success)> callback);

  // The exit report once the child has exited, waiting at most `grace` for
  // the exit (and as long again for its standard error to close); none when
  // it still runs.
  std::optional<std::string> exit_report(std::chrono::milliseconds grace);

  // Ends the child when it still runs (debug "Agent process did not exit
  // after protocol shutdown; terminating it": the group gets SIGTERM, then
  // SIGKILL after 500 ms), stops the drain and reaps the child. Idempotent.
  void shutdown();

  struct State;

 private:
  AgentTransport();
  std::unique_ptr<State> state_;
};

}  // namespace tarsk::acp
