#include "tests/support/child_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/loopback_socket.hpp"

namespace tarsk::testing {
namespace {

// Reads standard output until `text` shows and its line has ended; false
// when it ends or the deadline passes first.
bool line_seen(const std::string& seen, const std::string& text) {
  const std::size_t at = seen.find(text);
  return at != std::string::npos && seen.find('\n', at + text.size() - 1) != std::string::npos;
}

bool wait_for_text(int fd, const std::string& text, std::string& seen,
                   std::chrono::steady_clock::time_point deadline) {
  while (!line_seen(seen, text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<ChildServer> start_child_server(const ChildServerOptions& options) {
  ChildServer server;
  int listener = -1;
  if (options.hand_over_listener) {
    listener = listen_loopback(server.port);
    if (listener < 0) return std::nullopt;
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    if (listener >= 0) ::close(listener);
    return std::nullopt;
  }
  std::vector<std::string> arguments = options.arguments;
  for (std::string& argument : arguments) {
    if (argument == "{port}") argument = std::to_string(server.port);
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (listener >= 0) ::close(listener);
    ::close(ready[0]);
    ::close(ready[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(ready[1], 1);
    if (listener >= 0) {
      // The copy of dup2 is kept across exec; a listener that is already
      // descriptor 3 needs its close-on-exec flag cleared instead.
      if (listener == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(listener, 3);
      }
      ::syscall(SYS_close_range, 4U, ~0U, 0U);
    } else {
      ::syscall(SYS_close_range, 3U, ~0U, 0U);
    }
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::setpgid(0, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (listener >= 0) ::close(listener);
  ::close(ready[1]);
  server.pid = pid;
  const bool up = wait_for_text(ready[0], options.ready_text, server.output,
                                std::chrono::steady_clock::now() + options.timeout);
  ::close(ready[0]);
  if (up) return server;
  // A server that never came up is not left running (it holds the test's
  // standard error, which keeps CTest waiting for it).
  stop_child_server(server);
  return std::nullopt;
}

void stop_child_server(ChildServer& server) {
  if (server.pid <= 0) return;
  ::kill(-server.pid, SIGKILL);
  ::kill(server.pid, SIGKILL);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  server.pid = -1;
}

}  // namespace tarsk::testing
