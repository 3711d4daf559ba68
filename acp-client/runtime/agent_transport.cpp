/*
 * Runs an agent as a child process and hands its output and input pipes to the connection. One
 * thread per transport polls standard error, the child's exit and a wake-up pipe, and records what
 * it sees in the State under its mutex. exit_report waits on that record, while a callback set by
 * on_lingering_exit is run by the thread itself once its grace is over. Shutdown ends the child
 * first, then stops and joins the thread, and only then drops the child object.
 */
#include "acp-client/runtime/agent_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/process/child_process.hpp"
#include "base/unicode.hpp"
#include "core/mcp_client/stdio_launch.hpp"

namespace tarsk::acp {
namespace {

constexpr std::string_view kTransportTarget = "tarsk_acp_client::runtime";

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The exit of the child as a status text, read without reaping it (the
// ChildProcess reaps it later); none while it runs.
std::optional<std::pair<std::string, bool>> peek_exit(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::nullopt;
  // With WNOHANG the call also succeeds when nothing has exited; the zeroed si_pid tells that case
  // apart.
  if (info.si_pid != pid) return std::nullopt;
  if (info.si_code == CLD_EXITED)
    return std::pair("exit status: " + std::to_string(info.si_status), info.si_status == 0);
  // For a child ended by a signal, si_status is the signal number: 15 gives "signal: 15
  // (SIGTERM)". A number without a known name is shown alone.
  const char* name = ::sigabbrev_np(info.si_status);
  std::string text = "signal: " + std::to_string(info.si_status);
  if (name != nullptr) text += std::string(" (SIG") + name + ")";
  return std::pair(std::move(text), false);
}

}  // namespace

// The mutex guards the fields declared below it. The child and the descriptors above are set
// before the thread starts; after that the thread itself closes stderr_fd.
struct AgentTransport::State {
  std::optional<base::process::ChildProcess> child;
  int stdout_fd = -1;
  int stdin_fd = -1;
  int stderr_fd = -1;
  int exit_fd = -1;  // a pidfd: readable once the child has exited
  int wake[2] = {-1, -1};
  std::thread drain;

  std::mutex mutex;
  std::condition_variable changed;
  std::string stderr_tail;
  bool stderr_closed = false;
  std::optional<std::string> exit_status;
  bool exit_success = false;
  bool stopping = false;
  bool shut_down = false;
  std::chrono::milliseconds linger_grace{0};
  std::function<void(const std::string&, bool)> on_linger;

  // The thread polls these descriptors, so it must have been joined before they are closed.
  ~State() {
    close_fd(stdout_fd);
    close_fd(stdin_fd);
    close_fd(stderr_fd);
    close_fd(exit_fd);
    close_fd(wake[0]);
    close_fd(wake[1]);
  }

  // The buffer may grow to twice the tail before it is cut back, so that bytes are not moved on
  // every read. At 131073 bytes, for example, the first 65537 go and 65536 stay, or slightly fewer
  // when the cut moves on to the start of a character.
  void keep_stderr(const char* data, std::size_t size) {
    std::lock_guard lock(mutex);
    stderr_tail.append(data, size);
    if (stderr_tail.size() > 2 * kStderrTailBytes) {
      std::size_t cut = stderr_tail.size() - kStderrTailBytes;
      // Never start the tail inside a character.
      while (cut < stderr_tail.size() &&
             (static_cast<unsigned char>(stderr_tail[cut]) & 0xC0) == 0x80)
        ++cut;
      stderr_tail.erase(0, cut);
    }
  }

  // The caller must hold the mutex and exit_status must be set, as it is read without a check.
  std::string report_locked() const {
    std::string tail = stderr_tail.size() > kStderrTailBytes
                           ? stderr_tail.substr(stderr_tail.size() - kStderrTailBytes)
                           : stderr_tail;
    std::string text;
    for (std::size_t pos = 0; pos < tail.size();) {
      auto decoded = base::unicode::decode_utf8(tail, pos);
      if (decoded.valid()) {
        text.append(tail, pos, decoded.length);
      } else {
        // Bytes that are not valid UTF-8, such as half a character at the start of the tail,
        // become replacement characters, so the report is always valid text.
        base::unicode::append_utf8(text, base::unicode::kReplacementCharacter);
      }
      pos += decoded.length;
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::string report = "Process exited with " + *exit_status;
    if (!text.empty()) report += ": " + text;
    return report;
  }

  // Each round rebuilds the poll set, since standard error and the exit drop out once they are
  // done. The thread ends when stopping is set.
  void run() {
    char chunk[16 * 1024];
    std::optional<std::chrono::steady_clock::time_point> exited_at;
    bool lingering_done = false;
    while (true) {
      pollfd fds[3];
      nfds_t count = 0;
      fds[count++] = {wake[0], POLLIN, 0};
      const bool watch_stderr = stderr_fd >= 0;
      if (watch_stderr) fds[count++] = {stderr_fd, POLLIN, 0};
      // Once the exit is known the pidfd must leave the set: it stays readable, and poll would
      // return at once for ever.
      const bool watch_exit = exit_fd >= 0 && !exited_at;
      // The slot moves: 2 while standard error is watched, 1 after it has closed.
      const nfds_t exit_index = count;
      if (watch_exit) fds[count++] = {exit_fd, POLLIN, 0};
      int timeout = -1;
      std::function<void(const std::string&, bool)> linger;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        if (exit_fd < 0 && !exited_at) timeout = 100;  // no pidfd: look now and then
        if (exited_at && !lingering_done && on_linger) {
          // The grace counts from the moment the exit was noticed.
          auto due = *exited_at + linger_grace;
          auto now = std::chrono::steady_clock::now();
          if (now >= due) {
            linger = on_linger;
            lingering_done = true;
          } else {
            // The cast drops the fraction of a millisecond, so one is added; otherwise poll could
            // wake just before the due time and spin.
            timeout =
                static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()) +
                1;
          }
        }
      }
      // Called on a copy and without the mutex, so the callback may use functions that lock it. It
      // must not call shutdown, which would join this very thread.
      if (linger) {
        std::string report;
        bool success;
        {
          std::lock_guard lock(mutex);
          report = report_locked();
          success = exit_success;
        }
        linger(report, success);
        continue;
      }
      if (!watch_stderr && exited_at && (lingering_done || !on_linger_set())) {
        // Nothing left to watch but the wake-up.
        timeout = -1;
      }
      int ready = ::poll(fds, count, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) {
        char drain_bytes[64];
        // The pipe does not block, so this empties it and stops. The next round then reads the
        // changed flags and callback afresh.
        while (::read(wake[0], drain_bytes, sizeof drain_bytes) > 0) {
        }
        continue;
      }
      if (watch_stderr && (fds[1].revents != 0)) {
        ssize_t n = ::read(stderr_fd, chunk, sizeof chunk);
        if (n > 0) {
          keep_stderr(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          std::lock_guard lock(mutex);
          close_fd(stderr_fd);
          stderr_closed = true;
          changed.notify_all();
        }
      }
      // Without a pidfd the exit is checked in every round, at the latest after the 100 ms
      // timeout.
      if (!exited_at && (exit_fd < 0 || (watch_exit && fds[exit_index].revents != 0))) {
        if (auto exit = peek_exit(child->pid())) {
          exited_at = std::chrono::steady_clock::now();
          std::lock_guard lock(mutex);
          exit_status = std::move(exit->first);
          exit_success = exit->second;
          changed.notify_all();
        }
      }
    }
  }

  // Takes the mutex itself, so it must not be called with it held.
  bool on_linger_set() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(on_linger);
  }
};

AgentTransport::AgentTransport() : state_(std::make_unique<State>()) {}

std::expected<std::unique_ptr<AgentTransport>, std::string> AgentTransport::start(
    const ConfiguredAgent& agent) {
  auto chosen = core::mcp::choose_stdio_program(agent.command, agent.env);
  base::process::SpawnOptions options;
  options.argv.push_back(chosen.value_or(agent.command));
  for (const auto& arg : agent.args) options.argv.push_back(arg);
  for (const auto& [name, value] : agent.env) options.env.emplace_back(name, value);
  options.stdin_mode = base::process::Stdio::Pipe;
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Pipe;
  // Under the process keeper, whatever the agent starts in its group ends
  // with the program, even one killed outright.
  options.keeper = true;
  auto child = base::process::ChildProcess::spawn(options);
  if (!child) return std::unexpected(base::process::os_error_text(child.error().value()));

  std::unique_ptr<AgentTransport> transport(new AgentTransport());
  State& state = *transport->state_;
  // Duplicates, because take_stdout and take_stdin give the descriptors away while the
  // ChildProcess closes its own. dup does not carry over close-on-exec, so it is set again; a
  // program started later would otherwise hold the pipes open.
  state.stdout_fd = ::dup(child->stdout_fd());
  state.stdin_fd = ::dup(child->stdin_fd());
  state.stderr_fd = ::dup(child->stderr_fd());
  for (int fd : {state.stdout_fd, state.stdin_fd, state.stderr_fd})
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // glibc 2.36 declares pidfd_open without C linkage: the system call itself.
  state.exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
  if (state.exit_fd >= 0) ::fcntl(state.exit_fd, F_SETFD, FD_CLOEXEC);
  state.child.emplace(std::move(*child));
  // The ChildProcess keeps its own copies until it is destroyed; ours are
  // the ones the connection reads and writes.
  if (::pipe2(state.wake, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(base::process::os_error_text(errno));
  // The thread gets a plain pointer: the State lives on the heap and does not move with the
  // transport, and shutdown joins the thread before it is freed.
  state.drain = std::thread([s = &state] { s->run(); });
  return transport;
}

AgentTransport::~AgentTransport() { shutdown(); }

// The caller owns the descriptor from here on and must close it; shutdown closes only those that
// were not taken.
int AgentTransport::take_stdout() { return std::exchange(state_->stdout_fd, -1); }
int AgentTransport::take_stdin() { return std::exchange(state_->stdin_fd, -1); }
// Gives -1 after shutdown, when the child object is gone.
pid_t AgentTransport::pid() const { return state_->child ? state_->child->pid() : -1; }

void AgentTransport::on_lingering_exit(std::chrono::milliseconds grace,
                                       std::function<void(const std::string&, bool)> callback) {
  {
    std::lock_guard lock(state_->mutex);
    state_->linger_grace = grace;
    state_->on_linger = std::move(callback);
  }
  // The thread may be asleep without a timeout, so it is woken to take the new grace into account.
  // A failed write to a full pipe does no harm, as a wake-up is then already pending.
  char c = 1;
  (void)!::write(state_->wake[1], &c, 1);
}

// The two waits follow each other: with a grace of 200 ms and an exit after 150 ms, a standard
// error that stays open delays the answer to about 350 ms. That happens when a process started by
// the agent still holds the pipe.
std::optional<std::string> AgentTransport::exit_report(std::chrono::milliseconds grace) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (!s.changed.wait_for(lock, grace, [&] { return s.exit_status.has_value(); }))
    return std::nullopt;
  if (!s.changed.wait_for(lock, grace, [&] { return s.stderr_closed; })) {
    base::log::warn(kTransportTarget,
                    "Agent stderr remained open after process exit; reporting status without it");
    return "Process exited with " + *s.exit_status;
  }
  return s.report_locked();
}

void AgentTransport::shutdown() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.shut_down) return;
    s.shut_down = true;
    // Cleared before the child is ended, so that a planned end does not count as a lingering exit.
    // A callback already running is waited for by the join below.
    s.on_linger = nullptr;
  }
  close_fd(s.stdin_fd);
  close_fd(s.stdout_fd);
  if (s.child && !peek_exit(s.child->pid())) {
    base::log::debug(kTransportTarget,
                     "Agent process did not exit after protocol shutdown; terminating it");
  }
  // Ends the group (a child that has exited leaves nothing behind to end)
  // and reaps the child.
  if (s.child) s.child->terminate(std::chrono::milliseconds(500));
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  char c = 1;
  (void)!::write(s.wake[1], &c, 1);
  if (s.drain.joinable()) s.drain.join();
  // Only after the join, because the thread asks the child object for its pid.
  s.child.reset();
}

}  // namespace tarsk::acp
