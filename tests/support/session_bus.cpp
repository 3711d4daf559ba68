/*
 * Starts child processes with piped output and reads it line by line: a D-Bus daemon whose printed
 * address becomes the session address while the object lives, and any program whose lines a caller
 * waits for. read_some does the reading for both, keeping an unfinished line in the caller's
 * buffer between calls. A failed start shows in error_ for the bus, and as an empty child_ for
 * LineProcess.
 */
#include "tests/support/session_bus.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/command.hpp"

namespace tarsk::testing {

namespace {

// Reads what is there (up to `timeout`) and splits complete lines off
// `pending`; false when the output ended or nothing came in time.
bool read_some(int fd, std::string& pending, std::vector<std::string>& lines,
               std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // False covers silence as well as the end of output, so callers ask try_wait which of the two it
  // was.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  pending.append(buffer, static_cast<std::size_t>(n));
  // "ab\ncd" adds the line "ab" and leaves "cd" for the next read to complete.
  for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
    lines.push_back(pending.substr(0, end));
    pending.erase(0, end + 1);
  }
  return true;
}

}  // namespace

std::string gdbus_call(const std::string& destination, const std::string& path,
                       const std::string& method, const std::string& args) {
  // The parts go into the command line as they stand, so the caller quotes them for the shell.
  // After "--" an argument may begin with a minus sign.
  return run_command("gdbus call --session --dest " + destination + " --object-path " + path +
                     " --method " + method + " -- " + args)
      .output;
}

PrivateSessionBus::PrivateSessionBus() {
  auto child = base::process::ChildProcess::spawn(
      {.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
       .cwd = std::nullopt,
       .env = {},
       .stdout_mode = base::process::Stdio::Pipe});
  if (!child) {
    error_ = "dbus-daemon did not start: " + child.error().message();
    return;
  }
  daemon_.emplace(std::move(*child));
  std::string pending;
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lines.empty() && std::chrono::steady_clock::now() < deadline) {
    // A silent half second ends the wait only if the daemon has exited; otherwise it goes on to
    // the ten-second deadline.
    if (!read_some(daemon_->stdout_fd(), pending, lines, std::chrono::milliseconds(500)) &&
        daemon_->try_wait()) {
      break;
    }
  }
  if (lines.empty() || lines[0].empty()) {
    error_ = "dbus-daemon printed no address";
    return;
  }
  address_ = lines[0];
  // Set only once the address is known, so a failed start leaves the environment untouched.
  env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateSessionBus::~PrivateSessionBus() {
  // The old address is put back before the daemon ends, so the variable never names a dead bus.
  env_.reset();
  if (daemon_) daemon_->terminate(std::chrono::milliseconds(500));
}

LineProcess::LineProcess(std::vector<std::string> argv) {
  auto child = base::process::ChildProcess::spawn({.argv = std::move(argv),
                                                   .cwd = std::nullopt,
                                                   .env = {},
                                                   .stdout_mode = base::process::Stdio::Pipe});
  if (child) child_.emplace(std::move(*child));
}

LineProcess::~LineProcess() { stop(); }

std::optional<std::string> LineProcess::wait_for(std::string_view prefix,
                                                 std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already read are searched first, and only the match is removed. After "a 1" and "b 2",
    // waiting for "b" returns "b 2" and leaves "a 1" for a later call.
    auto found = std::find_if(lines_.begin(), lines_.end(),
                              [&](const std::string& line) { return line.starts_with(prefix); });
    if (found != lines_.end()) {
      std::string line = *found;
      lines_.erase(found);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Gives up early only when nothing was read and the child has exited; a quiet child is waited
    // for until the deadline.
    if (!read_some(child_->stdout_fd(), pending_, lines_, left) && child_->try_wait()) {
      return std::nullopt;
    }
  }
}

void LineProcess::stop() {
  if (child_) {
    child_->terminate(std::chrono::milliseconds(500));
    // Makes a second stop do nothing, and later waits return none at once.
    child_.reset();
  }
}

}  // namespace tarsk::testing
