/*
 * Starts a child, gathers its two output streams in one poll loop, then waits for its exit status.
 * The deadline and the stop token are checked before the start and on each turn of both loops,
 * whose waits are about 50 ms at most, so a silent child is still noticed in time. After a
 * successful spawn, each failure goes through one lambda that terminates the child first, and the
 * output gathered so far is dropped.
 */
#include "base/process/child_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/process/child_process.hpp"

namespace tarsk::base::process {
namespace {
std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}
}  // namespace

std::expected<ChildRunOutput, ChildRunError> run_child_to_end(const ChildRun& run,
                                                              std::stop_token abort) {
  using Clock = std::chrono::steady_clock;
  using Kind = ChildRunError::Kind;
  if (abort.stop_requested()) return std::unexpected(ChildRunError{Kind::Aborted, {}});
  if (Clock::now() >= run.deadline) return std::unexpected(ChildRunError{Kind::TimedOut, {}});

  SpawnOptions options;
  options.argv = run.argv;
  if (!run.cwd.empty()) options.cwd = run.cwd;
  options.cwd_fd = run.cwd_fd;
  options.read_confinement = run.read_confinement;
  options.env = run.env;
  options.stdin_mode = Stdio::Null;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  options.keeper = run.keeper;
  auto child = ChildProcess::spawn(options);
  if (!child)
    return std::unexpected(
        ChildRunError{Kind::Spawn, child.error().message(), child.error().value()});

  // Ends the group at once: nothing run here holds state worth a graceful stop.
  auto stop = [&](Kind kind, int error = 0) {
    // The errno was copied into the parameter before this call, so nothing done here can change
    // the error that is reported.
    child->terminate(std::chrono::milliseconds(0));
    return std::unexpected(
        ChildRunError{kind, error == 0 ? std::string() : errno_text(error), error});
  };

  // Both pipes are drained together so that neither can fill and stall the child.
  ChildRunOutput output;
  pollfd fds[2] = {{.fd = child->stdout_fd(), .events = POLLIN, .revents = 0},
                   {.fd = child->stderr_fd(), .events = POLLIN, .revents = 0}};
  std::string* sinks[2] = {&output.stdout_bytes, &output.stderr_bytes};
  char buffer[16384];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (abort.stop_requested()) return stop(Kind::Aborted);
    const auto now = Clock::now();
    if (now >= run.deadline) return stop(Kind::TimedOut);
    // Short slices, so that an abort is seen promptly.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(run.deadline - now).count();
    // The cast rounds down, so the added 1 keeps a last fraction of a millisecond from turning
    // into a zero timeout and a busy loop: 0.4 ms left waits 1 ms, 3000 ms left waits 50.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left + 1, 50)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return stop(Kind::Io, errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return stop(Kind::Io, errno);
      }
      if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      std::string& sink = *sinks[i];
      const std::size_t limit = i == 0 ? run.max_stdout_bytes : run.max_stderr_bytes;
      const auto got = static_cast<std::size_t>(n);
      // Output of exactly the limit still fits. With a standard error limit of 10, a first read of
      // 5000 bytes keeps 10 and later reads append 0.
      if (sink.size() + got > limit) {
        if (i == 0) return stop(Kind::OutputTooLarge);
        sink.append(buffer, limit - sink.size());
        continue;
      }
      sink.append(buffer, got);
    }
  }

  // Both pipes closed: wait for the exit within what is left of the deadline.
  for (;;) {
    // A child may close both pipes and go on running, so the bounds are still checked here.
    if (abort.stop_requested()) return stop(Kind::Aborted);
    if (Clock::now() >= run.deadline) return stop(Kind::TimedOut);
    if (auto status = child->wait_for(std::chrono::milliseconds(50))) {
      output.status = *status;
      return output;
    }
  }
}

}  // namespace tarsk::base::process
