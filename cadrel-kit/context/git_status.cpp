#include "cadrel-kit/context/git_status.hpp"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/process/child_process.hpp"
#include "base/unicode.hpp"

namespace cadrel {

namespace process = tarsk::base::process;

std::string GitContextError::display() const {
  switch (kind_) {
    case Kind::TimedOut:
      return fmt::format("git context timed out after {}s", seconds_);
    case Kind::Cancelled:
      return "git context cancelled";
    case Kind::Failed:
      return "failed to run git: " + detail_;
  }
  return detail_;
}

std::expected<GitOutput, GitContextError> collect_git_status(const GitCommand& command,
                                                             std::stop_token abort) {
  using Clock = std::chrono::steady_clock;
  if (abort.stop_requested()) return std::unexpected(GitContextError::cancelled());

  process::SpawnOptions options;
  options.argv.push_back(command.program);
  options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
  options.cwd = command.cwd;
  options.env = {{"GIT_TERMINAL_PROMPT", "0"}};
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Null;
  auto child = process::ChildProcess::spawn(options);
  if (!child) return std::unexpected(GitContextError::failed(child.error().message()));

  std::string output;
  char buffer[8192];
  for (;;) {
    if (abort.stop_requested()) {
      child->terminate(std::chrono::milliseconds(200));
      return std::unexpected(GitContextError::cancelled());
    }
    const auto now = Clock::now();
    if (now >= command.deadline) {
      child->terminate(std::chrono::milliseconds(200));
      return std::unexpected(GitContextError::timed_out(command.timeout_seconds));
    }
    // Short slices, so that an abort is seen promptly.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(command.deadline - now).count();
    pollfd fd{.fd = child->stdout_fd(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left + 1, 50)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      child->terminate(std::chrono::milliseconds(200));
      return std::unexpected(
          GitContextError::failed(std::error_code(errno, std::generic_category()).message()));
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(child->stdout_fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      child->terminate(std::chrono::milliseconds(200));
      return std::unexpected(
          GitContextError::failed(std::error_code(errno, std::generic_category()).message()));
    }
    if (n == 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }

  // Output closed: wait for the exit within what is left of the deadline.
  for (;;) {
    if (abort.stop_requested()) {
      child->terminate(std::chrono::milliseconds(200));
      return std::unexpected(GitContextError::cancelled());
    }
    const auto now = Clock::now();
    if (now >= command.deadline) {
      child->terminate(std::chrono::milliseconds(200));
      return std::unexpected(GitContextError::timed_out(command.timeout_seconds));
    }
    if (auto status = child->wait_for(std::chrono::milliseconds(50))) {
      return GitOutput{.stdout_text = std::string(tarsk::base::unicode::trim_white_space(output)),
                       .success = *status == 0};
    }
  }
}

}  // namespace cadrel
