#include "cadrel-kit/context/git_status.hpp"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/process/child_process.hpp"
#include "base/unicode.hpp"
#include "cadrel-kit/utils/utf8_lossy.hpp"

namespace cadrel {

namespace process = tarsk::base::process;
namespace unicode = tarsk::base::unicode;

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

std::expected<GitOutput, GitContextError> run_git(const GitCommand& command,
                                                  std::stop_token abort) {
  using Clock = std::chrono::steady_clock;
  if (abort.stop_requested()) return std::unexpected(GitContextError::cancelled());
  if (Clock::now() >= command.deadline)
    return std::unexpected(GitContextError::timed_out(kGitContextSeconds));

  process::SpawnOptions options;
  options.argv.push_back(command.program);
  options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
  options.cwd = command.cwd;
  options.env = {{"GIT_TERMINAL_PROMPT", "0"}};
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Pipe;
  auto child = process::ChildProcess::spawn(options);
  if (!child) return std::unexpected(GitContextError::failed(child.error().message()));

  // Ends the group at once: git holds no state worth a graceful stop.
  auto stop = [&](GitContextError error) -> std::expected<GitOutput, GitContextError> {
    child->terminate(std::chrono::milliseconds(0));
    return std::unexpected(std::move(error));
  };

  // Both pipes are drained together so that neither can fill and stall git.
  std::string out;
  std::string err;
  pollfd fds[2] = {{.fd = child->stdout_fd(), .events = POLLIN, .revents = 0},
                   {.fd = child->stderr_fd(), .events = POLLIN, .revents = 0}};
  std::string* sinks[2] = {&out, &err};
  char buffer[8192];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (abort.stop_requested()) return stop(GitContextError::cancelled());
    const auto now = Clock::now();
    if (now >= command.deadline) return stop(GitContextError::timed_out(kGitContextSeconds));
    // Short slices, so that an abort is seen promptly.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(command.deadline - now).count();
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left + 1, 50)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return stop(
          GitContextError::failed(std::error_code(errno, std::generic_category()).message()));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return stop(
            GitContextError::failed(std::error_code(errno, std::generic_category()).message()));
      }
      if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Both pipes closed: wait for the exit within what is left of the deadline.
  for (;;) {
    if (abort.stop_requested()) return stop(GitContextError::cancelled());
    if (Clock::now() >= command.deadline)
      return stop(GitContextError::timed_out(kGitContextSeconds));
    if (auto status = child->wait_for(std::chrono::milliseconds(50))) {
      std::string stdout_text(unicode::trim_white_space(utf8_lossy(out)));
      if (*status == 0) return GitOutput{.stdout_text = std::move(stdout_text), .success = true};
      const std::string stderr_text(unicode::trim_white_space(utf8_lossy(err)));
      const std::string lowered = unicode::ascii_lowercase(stderr_text);
      if (lowered.find("permission denied") != std::string::npos ||
          lowered.find("not a git repository") != std::string::npos)
        return std::unexpected(GitContextError::failed(stderr_text));
      return GitOutput{.stdout_text = std::move(stdout_text), .success = false};
    }
  }
}

}  // namespace cadrel
