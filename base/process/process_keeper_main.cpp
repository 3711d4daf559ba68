// tarsk-process-keeper: stands between the program and one command so that
// nothing the command starts outlives the program (see process_keeper.hpp).
//
//   tarsk-process-keeper PARENT_PID ERROR_FD PROGRAM ARG0 [ARGS...]
//
// PARENT_PID is the program that started the keeper: when it is no longer
// the keeper's parent, the keeper starts nothing. ERROR_FD is the write end
// of a pipe that gets the errno of a failed start (the fork, or the exec of
// PROGRAM) and is closed by a successful exec. PROGRAM is the path that is
// executed, ARG0 and the rest its argument vector. The command inherits the
// keeper's environment, working folder and standard streams.
//
// Only the C library is used: this program is small, starts fast and holds
// no more than a few pages while its command runs.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

namespace {

// Asks for the command's whole group to be killed now; also what the kernel
// sends when the program dies (kept in step with process_keeper.hpp).
constexpr int kEndNowSignal = SIGUSR1;
constexpr int kStartFailed = 127;

bool read_number(const char* text, long& out) {
  char* end = nullptr;
  errno = 0;
  out = ::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out >= 0;
}

void report_errno(int fd) {
  const int err = errno;
  ssize_t written;
  do {
    written = ::write(fd, &err, sizeof err);
  } while (written < 0 && errno == EINTR);
}

// A shell-style status: the exit code, or 128 + the signal number.
int shell_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return kStartFailed;
}

}  // namespace

int main(int argc, char** argv) {
  long parent = 0;
  long error_fd = 0;
  if (argc < 5 || !read_number(argv[1], parent) || !read_number(argv[2], error_fd))
    return kStartFailed;

  // Every signal the keeper acts on is taken with sigwaitinfo; the command
  // gets the mask the keeper was started with.
  sigset_t handled;
  sigset_t original;
  ::sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, kEndNowSignal})
    ::sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, &original);

  // Set here (not only before the exec that started us) so that the signal
  // is one the keeper can act on; checked against the parent afterwards, so
  // a program that died in between is noticed too.
  if (::prctl(PR_SET_PDEATHSIG, kEndNowSignal) != 0) {
    report_errno(static_cast<int>(error_fd));
    return kStartFailed;
  }
  if (::getppid() != static_cast<pid_t>(parent)) return kStartFailed;

  const int status_pipe = static_cast<int>(error_fd);
  ::fcntl(status_pipe, F_SETFD, FD_CLOEXEC);
  const pid_t keeper = ::getpid();
  const pid_t command = ::fork();
  if (command < 0) {
    report_errno(status_pipe);
    return kStartFailed;
  }
  if (command == 0) {
    // The command leads a group of its own, and dies with the keeper should
    // the keeper itself be killed.
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      report_errno(status_pipe);
      ::_exit(kStartFailed);
    }
    if (::getppid() != keeper) ::_exit(kStartFailed);
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::execv(argv[3], argv + 4);
    report_errno(status_pipe);
    ::_exit(kStartFailed);
  }
  // Set from this side as well, so that no signal below can come before the
  // group exists.
  ::setpgid(command, command);
  ::close(status_pipe);

  // The keeper lets go of the command's streams: a reader of the command's
  // output sees its end when the command's group is done, not the keeper.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null_fd >= 0)
      ::dup2(null_fd, fd);
    else
      ::close(fd);
  }
  if (null_fd > 2) ::close(null_fd);

  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&handled, &info);
    if (sig < 0) continue;  // EINTR
    if (sig == SIGCHLD) {
      // Seen without reaping it: while the command is a zombie its pid still
      // names its group, so what it left running is reached and nothing else.
      siginfo_t ended{};
      if (::waitid(P_PID, static_cast<id_t>(command), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          ended.si_pid != command)
        continue;
      ::kill(-command, SIGKILL);
      int raw = 0;
      while (::waitpid(command, &raw, 0) < 0 && errno == EINTR) {
      }
      return shell_status(raw);
    }
    // The command has not been reaped (only this loop reaps it), so the group
    // id is still its own.
    ::kill(-command, sig == kEndNowSignal ? SIGKILL : sig);
  }
}
