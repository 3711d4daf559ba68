/*
 * Runs a JSON-RPC session over the pipes of a child process. Opening a connection spawns the
 * server, wraps it in a StdioChild, starts a StdioMcpClient on it and performs the handshake; on
 * failure the child is ended. A request registers its id in the pending map, writes its line and
 * sleeps; a reader thread splits the child's output into lines, stores each answer under its id
 * and wakes the sleepers. The shared state lives in Core, owned jointly by client and reader so
 * that it outlasts both. The reader polls without a timeout, so cancelling has to wake it through
 * a pipe.
 */
#include "core/mcp_client/stdio_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include "base/json/parse.hpp"
#include "base/log.hpp"

namespace tarsk::core::mcp {
namespace {

constexpr std::string_view kStdioTarget = "tarsk_core::mcp_client";

// For ENOENT this gives "No such file or directory (os error 2)".
std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

// A string counts as a key only while key_next is set, which happens after the opening brace and
// after each comma at depth 1. In {"a":"id","b":{"id":1}} the first "id" follows a key, which
// cleared key_next, and the second lies at depth 2, so the result is false.
bool has_top_level_id(std::string_view text) {
  int depth = 0;
  bool key_next = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // A backslash skips the character after it too, so an escaped quote does not end the string.
      // The step of 2 can pass the end of the text, hence the >= below.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) return false;
      if (depth == 1 && key_next && text.substr(i + 1, end - i - 1) == "id") return true;
      key_next = false;
      i = end;
    } else if (c == '{' || c == '[') {
      ++depth;
      key_next = depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      key_next = true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- StdioChild

StdioChild::StdioChild(base::process::ChildProcess child) : child_(std::move(child)) {
  // A server that has gone away must give EPIPE to the writer, not end us.
  static const bool ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The initializer of a local static runs once even with several threads, so the signal is set
    // for the whole process when the first child is wrapped.
    return true;
  }();
  (void)ignored;
  // With a full pipe a blocking write would hang while holding write_mutex_. Non-blocking, it
  // returns EAGAIN and write_line can look at closing_ again.
  if (int fd = child_.stdin_fd(); fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

StdioChild::~StdioChild() = default;

// The lock is held for the whole line, so requests, notifications and the reader's replies never
// mix within a line. A short write goes on where it stopped: of 11 bytes with 4 taken, the next
// call offers the remaining 7.
Result<void> StdioChild::write_line(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::lock_guard lock(write_mutex_);
  std::size_t done = 0;
  while (done < data.size()) {
    const int fd = child_.stdin_fd();
    if (fd < 0 || closing_.load())
      return std::unexpected(CoreError::gateway("stdin of the server is closed"));
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The wait is capped at 50 ms so that closing_ is seen soon even if the child never reads
      // its input.
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 50);
      continue;
    }
    return std::unexpected(CoreError::gateway(os_error(errno)));
  }
  return {};
}

void StdioChild::close_stdin() {
  // The flag comes before the lock. A writer stuck on a full pipe holds write_mutex_ and lets go
  // only when it sees closing_; locking first would mean waiting for the child to read.
  closing_.store(true);
  std::lock_guard lock(write_mutex_);
  child_.close_stdin();
}

std::optional<int> StdioChild::try_wait() {
  std::unique_lock lock(process_mutex_, std::try_to_lock);
  if (!lock) return std::nullopt;  // a wait is in progress: not known to have ended
  return child_.try_wait();
}

std::optional<int> StdioChild::wait_for(std::chrono::milliseconds timeout) {
  // Held for the whole wait: meanwhile kill() has to queue behind it, and try_wait() returns
  // nothing.
  std::lock_guard lock(process_mutex_);
  return child_.wait_for(timeout);
}

int StdioChild::kill() {
  std::lock_guard lock(process_mutex_);
  return child_.terminate(std::chrono::milliseconds(0));
}

// ----------------------------------------------------------- StdioMcpClient

struct StdioMcpClient::Core {
  std::string id;
  std::shared_ptr<StdioChild> child;
  // The reader polls wake[0]; cancel() writes to wake[1]. Both stay -1 when the pipe could not be
  // made.
  int wake[2] = {-1, -1};

  // Guards pending, reader_done and failure once the reader runs.
  std::mutex mutex;
  // The _any variant is needed because only it can wait with a stop token.
  std::condition_variable_any cv;
  // An entry without a value is a request still waiting, one with a value has its answer, and an
  // id with no entry has nobody waiting.
  std::map<std::int64_t, std::optional<Json>> pending;
  bool reader_done = false;
  std::optional<std::string> failure;  // the reader ended through an error
  std::atomic<bool> cancelled{false};
  std::atomic<std::int64_t> next_id{0};
  // The notifications of the current second, and whether the log has named
  // this server for sending too many.
  std::chrono::steady_clock::time_point window_start{};
  // The window and flood_logged are used by the reader thread alone and need no lock.
  std::size_t window_notifications = 0;
  bool flood_logged = false;

  // The reader holds the core too, so the pipe is not closed while it is being polled.
  ~Core() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  // The result is ignored: if the pipe is full, there are already bytes in it to wake the reader.
  void wake_reader() {
    char c = 1;
    (void)!::write(wake[1], &c, 1);
  }

  // True when the line is a notification past this second's bound (it is
  // then dropped unread).
  bool over_notification_rate(std::string_view line) {
    // Lines with an id are neither counted nor dropped, so a flood cannot cost a request its
    // answer.
    if (has_top_level_id(line)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start >= std::chrono::seconds(1)) {
      window_start = now;
      window_notifications = 0;
    }
    // With a bound of 100, the 100th line of a window is still read and the 101st is dropped.
    if (++window_notifications <= kMaxMcpNotificationsPerSecond) return false;
    if (!flood_logged) {
      flood_logged = true;
      base::log::warn(kStdioTarget,
                      "MCP server '{}' sends more than {} notifications a second; the rest of "
                      "each second's are dropped",
                      id, kMaxMcpNotificationsPerSecond);
    }
    return true;
  }

  void handle_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) return;
    // Checked before parsing, so a dropped line costs only the walk over its text.
    if (over_notification_rate(line)) return;
    auto message = base::json::parse_lenient(line);
    if (!message) return;  // a log line or other noise
    switch (classify_message(*message)) {
      case MessageKind::Response: {
        const Json& id = (*message)["id"];
        if (!id.is_number_integer()) return;
        std::lock_guard lock(mutex);
        auto it = pending.find(id.get<std::int64_t>());
        // Nobody waits for this id: the request was given up, or the id was never sent.
        if (it == pending.end()) return;
        // id refers into the message, so it must be read before this move.
        it->second = std::move(*message);
        cv.notify_all();
        return;
      }
      // The reply goes out from the reader thread through write_line, whose lock keeps it from
      // splitting a request's line.
      case MessageKind::ServerRequest:
        (void)child->write_line(base::json::compact(answer_server_request(*message)));
        return;
      case MessageKind::Other:
        return;
    }
  }

  void run() {
    std::string buffer;
    std::size_t scanned = 0;  // of `buffer`, known to hold no line end
    std::string chunk(64 * 1024, '\0');
    std::optional<std::string> error;
    const int out = child->stdout_fd();
    while (!cancelled.load()) {
      pollfd fds[2] = {{out, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        error = os_error(errno);
        break;
      }
      if (fds[1].revents) {
        char drain[64];
        // The pipe is non-blocking, so this ends with EAGAIN once it is empty.
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
        continue;  // the loop condition sees a cancel
      }
      if (!fds[0].revents) continue;
      ssize_t n = ::read(out, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        error = os_error(errno);
        break;
      }
      if (n == 0) break;  // the server closed its output
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      // The search skips bytes already known to hold no line end. With 1,000 bytes kept and 500
      // new ones it starts at 1,000, so a long line arriving in pieces is not scanned from its
      // start each time.
      for (std::size_t end;
           (end = buffer.find('\n', std::max(start, scanned))) != std::string::npos;
           start = end + 1) {
        // The oversized line stays in the buffer, so the size check after the loop ends the
        // connection.
        if (end - start > kMaxMcpMessageBytes) break;
        handle_line(std::string_view(buffer).substr(start, end - start));
      }
      buffer.erase(0, start);
      scanned = buffer.size();
      // A line that grows past one message's bound is not kept: the
      // connection ends with that error.
      if (buffer.size() > kMaxMcpMessageBytes) {
        error = mcp_message_too_large_text();
        break;
      }
    }
    // Every way out of the loop passes here, so no waiting request is left asleep. At end of
    // output or on cancel, failure stays empty.
    std::lock_guard lock(mutex);
    reader_done = true;
    failure = std::move(error);
    cv.notify_all();
  }
};

StdioMcpClient::StdioMcpClient(std::string server_id, std::shared_ptr<StdioChild> child)
    : core_(std::make_shared<Core>()) {
  core_->id = std::move(server_id);
  core_->child = std::move(child);
  // Without the pipe no reader is started. Marking it done with a failure makes alive() false and
  // each request fail at once.
  if (::pipe2(core_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    core_->reader_done = true;
    core_->failure = os_error(errno);
    return;
  }
  // The thread captures the core and not the client, so it can outlive the client.
  reader_ = std::thread([core = core_] { core->run(); });
}

StdioMcpClient::~StdioMcpClient() {
  // Must come before the join: the reader may be asleep in a poll that has no timeout.
  cancel();
  if (!reader_.joinable()) return;
  // The last owner may be a callback the reader itself runs; the reader holds
  // the core, so it can then finish on its own.
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();
  } else {
    reader_.join();
  }
}

bool StdioMcpClient::alive() const {
  std::lock_guard lock(core_->mutex);
  return !core_->reader_done && !core_->cancelled.load();
}

void StdioMcpClient::cancel() {
  if (core_->cancelled.exchange(true)) return;
  if (core_->wake[1] >= 0) core_->wake_reader();
  // cancelled is set without the mutex. Taking it here makes sure that a waiter which still saw
  // false is already asleep, so the notification reaches it.
  std::lock_guard lock(core_->mutex);
  core_->cv.notify_all();
}

McpResult<Json> StdioMcpClient::request(std::string_view method, const Json& params,
                                        const WaitLimit& limit) {
  Core& core = *core_;
  const std::int64_t id = core.next_id++;
  {
    std::lock_guard lock(core.mutex);
    if (core.reader_done || core.cancelled.load())
      return std::unexpected(CoreError::gateway("connection closed"));
    // The entry must exist before the line is written, or a fast answer would find none and be
    // dropped. The lock is released for the write so the reader can go on storing answers.
    core.pending.emplace(id, std::nullopt);
  }
  if (auto sent = core.child->write_line(base::json::compact(jsonrpc_request(id, method, params)));
      !sent) {
    std::lock_guard lock(core.mutex);
    core.pending.erase(id);
    return std::unexpected(sent.error());
  }
  std::unique_lock lock(core.mutex);
  std::stop_token stop = limit.stop;
  bool ready = core.cv.wait_until(lock, stop, limit.deadline, [&] {
    return core.pending[id].has_value() || core.reader_done || core.cancelled.load();
  });
  std::optional<Json> answer = std::move(core.pending[id]);
  core.pending.erase(id);
  const bool closed = core.reader_done || core.cancelled.load();
  lock.unlock();
  // An answer that came in just before the connection closed still counts, so it is looked at
  // before closed.
  if (answer) return response_result(*answer);
  if (ready && closed) {
    std::lock_guard failed(core.mutex);
    return std::unexpected(CoreError::gateway(core.failure ? *core.failure : "connection closed"));
  }
  // Only the deadline or the caller's stop is left; if both hold, it is reported as cancelled. The
  // server is then told, and a late answer finds no entry.
  McpFailure failure =
      limit.stop.stop_requested() ? McpFailure::cancelled() : McpFailure::timed_out();
  (void)core.child->write_line(base::json::compact(cancelled_notification(id, failure.message())));
  return std::unexpected(failure);
}

McpResult<void> StdioMcpClient::notify(std::string_view method, const Json& params) {
  auto sent = core_->child->write_line(base::json::compact(jsonrpc_notification(method, params)));
  if (!sent) return std::unexpected(sent.error());
  return {};
}

StdioMcpClient::CloseOutcome StdioMcpClient::close(std::chrono::milliseconds timeout) {
  cancel();
  std::unique_lock lock(core_->mutex);
  // Waits for the reader to be done but does not join it; the destructor does that.
  if (!core_->cv.wait_for(lock, timeout, [&] { return core_->reader_done; }))
    return {CloseOutcome::Kind::TimedOut, {}};
  if (core_->failure) return {CloseOutcome::Kind::TaskFailure, *core_->failure};
  return {};
}

// ------------------------------------------------------------------ opening

Result<void> terminate_mcp_process(StdioChild& process, std::string_view) {
  // ChildProcess reports neither a failed status query nor a failed kill:
  // it ends the group and reaps the child.
  if (process.try_wait()) return {};
  // An empty try_wait() can also mean that another thread is waiting on the child; kill() then
  // queues behind that wait.
  process.kill();
  return {};
}

namespace {

McpFailure with_cleanup(McpFailure failure, StdioChild& process, std::string_view id) {
  auto cleaned = terminate_mcp_process(process, id);
  // An abandoned failure is passed on unchanged, since joining the texts would turn it into a
  // gateway error and lose its kind.
  if (cleaned || failure.abandoned()) return failure;
  return CoreError::gateway(failure.error().display() +
                            "; cleanup also failed: " + cleaned.error().display());
}

}  // namespace

McpResult<StdioConnection> open_stdio_connection(const StdioLaunchSpec& spec,
                                                 std::stop_token cancel, const WaitLimit& limit) {
  auto chosen = choose_stdio_program(spec.command, spec.env);
  base::process::SpawnOptions options;
  options.argv.push_back(chosen.value_or(spec.command));
  for (const auto& arg : spec.args) options.argv.push_back(arg);
  // A PATH in the server's own settings, in whatever letter case, replaces the program's.
  if (!env_var_ignore_case(spec.env, "PATH") && !program_path().empty())
    options.env.emplace_back("PATH", program_path());
  for (const auto& [name, value] : spec.env) options.env.emplace_back(name, value);
  options.stdin_mode = base::process::Stdio::Pipe;
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Inherit;
  // The server leads a process group under a keeper: when the server ends
  // (its input closed, or killed), when the program exits and when the
  // program is killed, whatever the server started in its group ends too.
  options.keeper = true;

  auto spawned = base::process::ChildProcess::spawn(options);
  if (!spawned) {
    std::string text =
        "Failed to spawn MCP server '" + spec.command + "': " + os_error(spawned.error().value());
    if (!chosen && is_bare_command_name(spec.command))
      text +=
          ". Tarsk tried resolving the command via PATH. Check the PATH visible to Tarsk or "
          "configure an absolute command path such as /usr/bin/npx";
    return std::unexpected(CoreError::gateway(std::move(text)));
  }
  auto process = std::make_shared<StdioChild>(std::move(*spawned));
  if (process->stdout_fd() < 0)
    return std::unexpected(
        with_cleanup(CoreError::gateway("MCP stdio stdout was not captured for '" + spec.id + "'"),
                     *process, spec.id));

  auto client = std::make_shared<StdioMcpClient>(spec.id, process);
  // The handshake ends on the caller's stop or on the registry's cancel.
  std::stop_source handshake_stop;
  // Either source fires handshake_stop, even one already stopped, as the callback then runs at
  // once. Declared after handshake_stop, the callbacks are unregistered before it is destroyed.
  std::stop_callback on_caller(limit.stop, [&] { handshake_stop.request_stop(); });
  std::stop_callback on_cancel(cancel, [&] { handshake_stop.request_stop(); });
  auto version = initialize_session(*client, WaitLimit{limit.deadline, handshake_stop.get_token()});
  if (!version) {
    client->cancel();
    McpFailure failure = version.error();
    // Cancelled without the caller's stop means the other token fired, which is a real failure.
    // The caller's own stop or deadline is passed on as abandoned.
    if (failure.kind() == McpFailure::Kind::Cancelled && !limit.stop.stop_requested())
      failure = CoreError::gateway("MCP handshake failed for '" + spec.id + "': cancelled");
    else if (!failure.abandoned())
      failure =
          CoreError::gateway("MCP handshake failed for '" + spec.id + "': " + failure.message());
    return std::unexpected(with_cleanup(std::move(failure), *process, spec.id));
  }
  base::log::debug(kStdioTarget, "MCP stdio server '{}' speaks protocol {}", spec.id, *version);
  return StdioConnection{std::move(client), std::move(process)};
}

}  // namespace tarsk::core::mcp
