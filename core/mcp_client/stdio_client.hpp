#pragma once

// A stdio MCP server: the child process with its pipes, and the session that
// runs over them (one JSON-RPC message per line). The server runs under a
// process keeper (base/process/process_keeper.hpp) in a process group of its
// own: whatever it starts there (a helper, `npx`'s `node`) ends with it,
// with the program's exit and with the program killed. A reader thread takes the
// child's output: answers go to the request waiting for their id, the
// server's requests are answered (ping: an empty result; anything else:
// -32601), and notifications and lines that are not JSON are passed over.
// Standard error is the program's own.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/process/child_process.hpp"
#include "core/mcp_client/mcp_session.hpp"
#include "core/mcp_client/stdio_launch.hpp"

namespace tarsk::core::mcp {

// The child process, shared by the session (which writes to its input) and
// the registry (which ends it). Dropping the last holder ends the process.
class StdioChild {
 public:
  explicit StdioChild(base::process::ChildProcess child);
  ~StdioChild();

  // One line to the child's input. Fails once the input is closed, or with
  // the write error.
  Result<void> write_line(std::string_view line);
  // Closes the child's input (the end of an MCP stdio session).
  void close_stdin();
  int stdout_fd() const { return child_.stdout_fd(); }
  pid_t pid() const { return child_.pid(); }

  // The exit status when the child has ended; never blocks.
  std::optional<int> try_wait();
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Ends the child's process group at once and reaps it.
  int kill();

 private:
  std::mutex write_mutex_;
  std::atomic<bool> closing_{false};
  std::mutex process_mutex_;
  base::process::ChildProcess child_;
};

class StdioMcpClient final : public McpSession {
 public:
  StdioMcpClient(std::string server_id, std::shared_ptr<StdioChild> child);
  ~StdioMcpClient() override;

  McpResult<Json> request(std::string_view method, const Json& params,
                          const WaitLimit& limit) override;
  McpResult<void> notify(std::string_view method, const Json& params) override;

  // The service runs: its reader is reading and it has not been cancelled.
  bool alive() const;
  // Fired to end the service (a caller after a failed request, the close).
  void cancel();

  struct CloseOutcome {
    enum class Kind { Normal, TaskFailure, Failed, TimedOut };
    Kind kind = Kind::Normal;
    std::string detail;
  };
  // Cancels the service and waits at most `timeout` for its reader to end.
  CloseOutcome close(std::chrono::milliseconds timeout);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  // Reads the server's output until the client is cancelled; joined when
  // the client goes.
  std::thread reader_;
};

// What a server may send that answers nothing, a second: notifications (log
// messages of `notifications/message`, progress, list changes). Past it, in
// that second, lines without a top-level "id" are dropped unparsed (a
// response or a request of the server always has one, and is always read),
// and the server is named in the log once.
inline constexpr std::size_t kMaxMcpNotificationsPerSecond = 100;

// Whether the JSON text is an object with an "id" member at its top level,
// found by a walk over the text that builds nothing (nested values and
// strings skipped, escapes included).
bool has_top_level_id(std::string_view text);

struct StdioConnection {
  std::shared_ptr<StdioMcpClient> client;
  std::shared_ptr<StdioChild> process;
};

// Starts the server and runs the handshake. The handshake ends on the
// server's answer, the pipes closing, `cancel` (a failure: "MCP handshake
// failed for '{id}': cancelled") or the caller's limit (given back as
// abandoned); on every failure the child is ended. Texts:
//   "Failed to spawn MCP server '{command}': {error}" (+ a PATH hint for a
//     bare name not found on PATH)
//   "MCP stdio {stdout|stdin} was not captured for '{id}'"
//   "MCP handshake failed for '{id}': {error}"
//   "{first}; cleanup also failed: {second}"
McpResult<StdioConnection> open_stdio_connection(const StdioLaunchSpec& spec,
                                                 std::stop_token cancel, const WaitLimit& limit);

// Ends a child that has not exited: success when it had already ended.
Result<void> terminate_mcp_process(StdioChild& process, std::string_view id);

}  // namespace tarsk::core::mcp
