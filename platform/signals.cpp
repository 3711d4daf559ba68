/*
 * Turns SIGINT and SIGTERM into a forced exit of the main loop. The signals stay blocked, so they
 * remain pending until a watcher thread reads them from a signalfd. That thread also polls an
 * eventfd, through which the destructor stops it.
 */
#include "platform/signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/log.hpp"
#include "platform/main_loop.hpp"

namespace tarsk::platform {

namespace {

constexpr std::string_view kSignalsTarget = "tarsk_platform::signals";

// Shared by the mask and the signalfd, which must name the same signals: an unblocked one would
// take its default action instead.
sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_exit_signals() {
  sigset_t set = exit_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// SIGTERM is 15, so it gives 143.
int exit_code_for_signal(int signal) { return 128 + signal; }

ExitSignalWatcher::ExitSignalWatcher(MainLoop& loop) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // The thread works on a copy and never reads the watcher's members.
  int wake_fd = wake_fd_;
  thread_ = std::jthread([&loop, wake_fd] {
    sigset_t set = exit_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (signal_fd < 0) {
      base::log::error(kSignalsTarget, "could not watch exit signals (errno {})", errno);
      return;
    }
    for (;;) {
      pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Checked first, so a stop wins over a signal that arrives with it.
      if (fds[1].revents != 0) break;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        int signal = static_cast<int>(info.ssi_signo);
        base::log::info(kSignalsTarget, "received signal {}; exiting", signal);
        loop.exit_now(exit_code_for_signal(signal));
      }
    }
    ::close(signal_fd);
  });
}

// The descriptor is closed only after the join, since the thread polls it until then.
ExitSignalWatcher::~ExitSignalWatcher() {
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

}  // namespace tarsk::platform
