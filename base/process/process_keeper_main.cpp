// tarsk-process-keeper: stands between the program and one command so that
// nothing the command starts outlives the program (see process_keeper.hpp).
//
//   tarsk-process-keeper PARENT_PID ERROR_FD [OPTION...] PROGRAM ARG0 [ARGS...]
//
// PARENT_PID is the program that started the keeper: when it is no longer
// the keeper's parent, the keeper starts nothing. ERROR_FD is the write end
// of a pipe that gets the step and the errno of a failed start (two ints:
// `KeeperStep` of process_keeper.hpp, then the errno) and is closed by a
// successful exec. The options (each without a '/', which every PROGRAM
// path has):
//   --held             a cgroup of its own holds the command (the program
//                      ends it whole), so the keeper may run it without
//                      being its subreaper or reading the process table;
//   --read-only=FD     a Landlock ruleset the command is put under before
//                      its exec (base/process/read_confinement.hpp);
//   --report=FD        a pipe that gets the step and the errno of a failure
//                      at the command's end (the process table could not be
//                      read, so what left the command's group was not seen).
// PROGRAM is the path that is executed, ARG0 and the rest its argument
// vector. The command inherits the keeper's environment, working folder and
// standard streams.
//
// Only the C library is used: this program is small, starts fast and holds
// no more than a few pages while its command runs.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "base/process/landlock_restrict.hpp"
#include "base/process/process_keeper.hpp"

namespace {

using tarsk::base::process::KeeperStep;

// Asks for the command's whole group to be killed now; also what the kernel
// sends when the program dies.
constexpr int kEndNowSignal = tarsk::base::process::kKeeperEndSignal;
constexpr int kStartFailed = 127;

bool read_number(const char* text, long& out) {
  char* end = nullptr;
  errno = 0;
  out = ::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out >= 0;
}

// A number at the start of the text, ended by a space or the end.
bool read_number_prefix(const char* text, long& out) {
  char* end = nullptr;
  errno = 0;
  out = ::strtol(text, &end, 10);
  return errno == 0 && end != text && (*end == ' ' || *end == '\0') && out >= 0;
}

// The step that failed and the errno, as one write (a pipe keeps it whole).
void report(int fd, KeeperStep step, int error) {
  if (fd < 0) return;
  const int record[2] = {static_cast<int>(step), error};
  ssize_t written;
  do {
    written = ::write(fd, record, sizeof record);
  } while (written < 0 && errno == EINTR);
}
void report_errno(int fd, KeeperStep step) { report(fd, step, errno); }

// One process as /proc/PID/stat shows it.
struct Process {
  pid_t pid;
  pid_t parent;
  bool zombie;
  unsigned long long started;  // in clock ticks since boot: with the pid, who it is
};

// The number after the `skip`th space from `text` on.
bool field_after(const char* text, int skip, unsigned long long& out) {
  for (int i = 0; i < skip; ++i) {
    text = ::strchr(text, ' ');
    if (text == nullptr) return false;
    ++text;
  }
  char* end = nullptr;
  errno = 0;
  out = ::strtoull(text, &end, 10);
  return errno == 0 && end != text && (*end == ' ' || *end == '\0' || *end == '\n');
}

// Reads the parent, the state and the start of one process; false when it
// is gone.
bool read_process(pid_t pid, Process& out) {
  char path[64];
  char text[512];
  ::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  // "PID (NAME) STATE PPID ...": the name may hold anything, the last ")"
  // ends it.
  const char* close = ::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return false;
  long parent = 0;
  if (!read_number_prefix(close + 4, parent)) return false;
  // The start time is field 22; the state is field 3, at close + 2.
  unsigned long long started = 0;
  if (!field_after(close + 2, 19, started)) return false;
  out = Process{pid, static_cast<pid_t>(parent), close[2] == 'Z' || close[2] == 'X', started};
  return true;
}

// SIGKILL to the process the row names, through a descriptor of its own
// (pidfd): the pid is checked to still name that process (same start) once
// the descriptor holds it, so a pid reused by another process in between is
// never signalled.
void kill_process(const Process& row) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, row.pid, 0));
  if (fd < 0) return;  // gone already
  Process now{};
  if (read_process(row.pid, now) && now.started == row.started)
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ::close(fd);
}

// Every process now running on this machine, into a table that grows.
struct Table {
  Process* rows = nullptr;
  size_t size = 0;
  size_t room = 0;
  ~Table() { ::free(rows); }
  bool add(const Process& row) {
    if (size == room) {
      const size_t more = room == 0 ? 512 : room * 2;
      void* grown = ::realloc(rows, more * sizeof(Process));
      if (grown == nullptr) return false;
      rows = static_cast<Process*>(grown);
      room = more;
    }
    rows[size++] = row;
    return true;
  }
};

bool read_processes(Table& table) {
  table.size = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  errno = 0;
  while (const dirent* entry = ::readdir(proc)) {
    long pid = 0;
    Process row{};
    if (read_number(entry->d_name, pid) && pid > 0 && read_process(static_cast<pid_t>(pid), row))
      if (!table.add(row)) {
        ::closedir(proc);
        errno = ENOMEM;
        return false;
      }
  }
  const int failure = errno;
  ::closedir(proc);
  errno = failure;
  return failure == 0;
}

// Ends every descendant of the keeper, wherever its session or group went
// (setsid, setpgid, a double fork): the keeper is their child subreaper, so
// what loses its parent comes to the keeper and stays beneath it. Each round
// reads the process table, kills every live descendant and
// reaps the keeper's own dead children but `command` (whose pid must keep
// naming its group until the end); it ends once no live descendant is left,
// or after about two seconds (a process stuck in the kernel). False, with
// errno, when the process table could not be read.
int by_pid(const void* a, const void* b) {
  const pid_t x = static_cast<const Process*>(a)->pid;
  const pid_t y = static_cast<const Process*>(b)->pid;
  return x < y ? -1 : x > y ? 1 : 0;
}

bool end_descendants(pid_t keeper, pid_t command) {
  Table table;
  bool* below = nullptr;
  for (int round = 0; round < 2000; ++round) {
    if (!read_processes(table)) {
      const int failure = errno;
      ::free(below);
      errno = failure;
      return false;
    }
    // A table without the keeper itself is not the system's (an empty
    // /proc mounted over it): what it does not show is not gone.
    bool self_seen = false;
    for (size_t i = 0; i < table.size && !self_seen; ++i) self_seen = table.rows[i].pid == keeper;
    if (!self_seen) {
      ::free(below);
      errno = ENOENT;
      return false;
    }
    ::free(below);
    below = static_cast<bool*>(::calloc(table.size + 1, sizeof(bool)));
    if (below == nullptr) {
      errno = ENOMEM;
      return false;
    }
    // Marked in passes until nothing changes (a tree is rarely more than a
    // few levels deep), each parent found by its pid in the sorted table.
    ::qsort(table.rows, table.size, sizeof(Process), by_pid);
    for (bool grew = true; grew;) {
      grew = false;
      for (size_t i = 0; i < table.size; ++i) {
        if (below[i]) continue;
        bool under = table.rows[i].parent == keeper;
        if (!under) {
          const Process key{table.rows[i].parent, 0, false, 0};
          const void* found = ::bsearch(&key, table.rows, table.size, sizeof(Process), by_pid);
          under = found != nullptr && below[static_cast<const Process*>(found) - table.rows];
        }
        if (under) below[i] = grew = true;
      }
    }
    bool live = false;
    for (size_t i = 0; i < table.size; ++i) {
      if (!below[i]) continue;
      const Process& row = table.rows[i];
      if (row.zombie) {
        if (row.parent == keeper && row.pid != command) ::waitpid(row.pid, nullptr, WNOHANG);
        continue;
      }
      live = true;
      kill_process(row);
    }
    if (!live) break;
    const timespec pause{0, 1000000};  // 1 ms for the kills to land
    ::nanosleep(&pause, nullptr);
  }
  ::free(below);
  return true;
}

// Reaps the keeper's children that ended, other than the command: what
// reparented to it and died while the command runs.
void reap_others(pid_t command) {
  for (;;) {
    siginfo_t ended{};
    if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0 ||
        ended.si_pid == command)
      return;
    ::waitpid(ended.si_pid, nullptr, WNOHANG);
  }
}

// A shell-style status: the exit code, or 128 + the signal number.
int shell_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return kStartFailed;
}

// The options before PROGRAM (see the top of this file).
struct Options {
  bool held = false;
  int read_only = -1;
  int report = -1;
  int program = 0;  // the index of PROGRAM in argv
};

bool read_options(int argc, char** argv, Options& out) {
  int at = 3;
  for (; at < argc && ::strncmp(argv[at], "--", 2) == 0 && ::strchr(argv[at], '/') == nullptr;
       ++at) {
    long fd = 0;
    if (::strcmp(argv[at], "--held") == 0) {
      out.held = true;
    } else if (::strncmp(argv[at], "--read-only=", 12) == 0 && read_number(argv[at] + 12, fd)) {
      out.read_only = static_cast<int>(fd);
    } else if (::strncmp(argv[at], "--report=", 9) == 0 && read_number(argv[at] + 9, fd)) {
      out.report = static_cast<int>(fd);
    } else {
      return false;
    }
  }
  out.program = at;
  return at + 1 < argc;
}

}  // namespace

int main(int argc, char** argv) {
  long parent = 0;
  long error_fd = 0;
  Options options;
  if (argc < 5 || !read_number(argv[1], parent) || !read_number(argv[2], error_fd) ||
      !read_options(argc, argv, options))
    return kStartFailed;
  const int status_pipe = static_cast<int>(error_fd);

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
    report_errno(status_pipe, KeeperStep::ParentDeathSignal);
    return kStartFailed;
  }
  if (::getppid() != static_cast<pid_t>(parent)) return kStartFailed;
  // What the command starts and leaves behind comes to the keeper when its
  // parent ends, however it left the command's group, so that it can be
  // found and ended with the rest. A command its own cgroup holds is ended
  // whole by the program, without either.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 && !options.held) {
    report_errno(status_pipe, KeeperStep::Subreaper);
    return kStartFailed;
  }
  // Without a cgroup, what leaves the command's group is found only in the
  // process table: a keeper that cannot read it does not start the command.
  Process self{};
  if (!options.held && !read_process(::getpid(), self)) {
    report(status_pipe, KeeperStep::ProcessTable, errno != 0 ? errno : ENOENT);
    return kStartFailed;
  }

  ::fcntl(status_pipe, F_SETFD, FD_CLOEXEC);
  if (options.report >= 0) ::fcntl(options.report, F_SETFD, FD_CLOEXEC);
  // The command waits for the keeper to let go of its end of the status
  // pipe (the end of `go`): a command that stops or kills the keeper at once
  // must not leave the program waiting on that pipe for a start that is
  // over.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    report_errno(status_pipe, KeeperStep::Fork);
    return kStartFailed;
  }
  const pid_t keeper = ::getpid();
  const pid_t command = ::fork();
  if (command < 0) {
    report_errno(status_pipe, KeeperStep::Fork);
    return kStartFailed;
  }
  if (command == 0) {
    ::close(go[1]);
    char byte;
    while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(go[0]);
    // The command leads a group of its own, and dies with the keeper should
    // the keeper itself be killed.
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      report_errno(status_pipe, KeeperStep::CommandGroup);
      ::_exit(kStartFailed);
    }
    if (::getppid() != keeper) ::_exit(kStartFailed);
    if (options.read_only >= 0) {
      if (const int error = tarsk::base::process::restrict_reads_to(options.read_only)) {
        report(status_pipe, KeeperStep::ReadConfinement, error);
        ::_exit(kStartFailed);
      }
      ::close(options.read_only);
    }
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::execv(argv[options.program], argv + options.program + 1);
    report_errno(status_pipe, KeeperStep::Exec);
    ::_exit(kStartFailed);
  }
  // Set from this side as well, so that no signal below can come before the
  // group exists.
  ::setpgid(command, command);
  ::close(status_pipe);
  ::close(go[0]);
  ::close(go[1]);
  if (options.read_only >= 0) ::close(options.read_only);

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

  // What left the command's group is found in the process table; a table
  // that cannot be read is said, for the program to end what is left.
  auto end_all = [&] {
    if (!end_descendants(keeper, command) && !options.held)
      report_errno(options.report, KeeperStep::ProcessTable);
  };
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&handled, &info);
    if (sig < 0) continue;  // EINTR
    if (sig == SIGCHLD) {
      // Seen without reaping it: while the command is a zombie its pid still
      // names its group, so what it left running is reached and nothing else.
      siginfo_t ended{};
      if (::waitid(P_PID, static_cast<id_t>(command), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          ended.si_pid != command) {
        reap_others(command);
        continue;
      }
      ::kill(-command, SIGKILL);
      end_all();
      int raw = 0;
      while (::waitpid(command, &raw, 0) < 0 && errno == EINTR) {
      }
      return shell_status(raw);
    }
    // The command has not been reaped (only this loop reaps it), so the group
    // id is still its own.
    ::kill(-command, sig == kEndNowSignal ? SIGKILL : sig);
    if (sig == kEndNowSignal) end_all();
  }
}
