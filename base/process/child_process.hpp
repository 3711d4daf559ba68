#pragma once

// Child processes that never outlive the program.
//
// Every child started here:
// - runs in a process group of its own (its pid is the group id), so that
//   ending it ends whatever it started in turn (an `npx` and its `node`);
// - has the parent-death signal set (SIGKILL), so a program that is killed
//   takes its children along. The kernel sends that signal when the *thread*
//   that forked ends, so every fork happens on one spawner thread that lives
//   as long as the process (it is stopped and joined when the program's
//   statics are destroyed), whatever thread asked for the child;
// - is registered until it has been reaped, so `terminate_all_children` can
//   end every group still running at exit.
// A child can also run under a process keeper (process_keeper.hpp), which
// ends the child's whole group when the program dies; the program holds what
// the command starts too (a cgroup of its own, or the program as subreaper),
// so that a keeper killed or stopped by its command leaves nothing running.
// Arguments are a vector; no shell is involved unless the caller runs one.
// Descriptors other than the three standard ones are closed in the child.
//
//   auto child = ChildProcess::spawn({.argv = {"node", "server.js"}, .stdin_mode = Stdio::Pipe,
//                                     .stdout_mode = Stdio::Pipe});
//   if (!child) ...;  // child.error() is the errno of the failed fork or exec
//   write(child->stdin_fd(), ...);
//   child->terminate();  // SIGTERM to the group, SIGKILL after the grace period, reaped

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tarsk::base::process {

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  // argv[0] is the program; without a '/' it is looked up in PATH.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // A folder (a descriptor, O_PATH will do) to start in instead of `cwd`:
  // the folder itself, wherever its name leads by now.
  int cwd_fd = -1;
  // Set (or replace) in the child's copy of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // Runs the command under a process keeper (process_keeper.hpp), so that
  // whatever it starts in its group ends with the program, even a program
  // killed with SIGKILL. `pid()` is then the keeper's.
  bool keeper = false;
  // A Landlock ruleset (read_confinement.hpp) the command runs under: what
  // it may read. Under a keeper, the keeper applies it to the command only.
  int read_confinement = -1;
};

// What became of a child's process keeper, when it did not do its part.
struct KeeperTrouble {
  enum class Kind {
    Stopped,  // "the process keeper was stopped (signal {n})"
    Killed,   // "the process keeper was killed (signal {n})"
    Blind,    // the keeper's report: it could not read the process table
  };
  Kind kind = Kind::Killed;
  std::string text;
};

class ChildProcess {
 public:
  // Starts the child. Fails with the errno of the failing step: program not
  // found (ENOENT), not executable, fork or exec refused; ECANCELED once the
  // spawner thread has stopped at exit.
  static std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends the group (as `terminate` with a short grace period) when the child
  // has not been reaped yet, and closes the pipes.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes; -1 when that stream is not a pipe or
  // has been closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();

  // The exit status once the child has ended (a shell-style status: the exit
  // code, or 128 + the signal number), else none. Does not block.
  std::optional<int> try_wait();
  // Waits for the child to end; none when `timeout` passed first.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  int wait();

  // SIGTERM to the whole group; SIGKILL to the group when the child has not
  // ended after `grace`; then reaps it. Returns the exit status. Under a
  // keeper: the keeper's end signal after `grace`, and a keeper that is
  // stopped, or has not ended a few seconds later, is killed; whatever the
  // command left (in its cgroup, or come to the program once the keeper is
  // gone) is ended before this returns.
  int terminate(std::chrono::milliseconds grace = std::chrono::seconds(2));

  // For a child under a keeper: a keeper that was stopped or killed (seen
  // before the child is reaped, without reaping it), or that reported at the
  // command's end that it could not see the command's descendants (which
  // the program then ended). None for a keeper that did its part, and for a
  // plain child.
  std::optional<KeeperTrouble> keeper_trouble();

 private:
  ChildProcess() = default;
  void close_pipes();
  void reaped(int status);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  std::optional<KeeperTrouble> trouble_;
};

// How `find_program` judges a candidate.
enum class ProgramSearch {
  AsExec,           // anything the process may execute, as `spawn` looks programs up
  ExecutableFiles,  // executable regular files only (links followed)
};

// Where a bare program name leads on PATH (unset: /usr/local/bin, /usr/bin,
// /bin; an empty entry is the current folder): the first candidate that
// passes `search`. A name holding a '/' is returned as it stands.
std::optional<std::string> find_program(std::string_view program,
                                        ProgramSearch search = ProgramSearch::AsExec);

// The text of a failed start as the program shows it: the system's message
// and the number, "No such file or directory (os error 2)".
std::string os_error_text(int error);

// What every child gets back of the settings the program changed for itself
// at start-up: the file-creation mask and the soft limit on open
// descriptors it was started with. Called once, before the first spawn.
void set_inherited_settings_for_children(mode_t umask, std::optional<std::uint64_t> nofile_soft);

// Ends every registered child group still running: SIGTERM to each, then
// SIGKILL to those left after `grace`. For the program's exit. Children
// owned by live `ChildProcess` objects are reaped by those objects later.
void terminate_all_children(std::chrono::milliseconds grace = std::chrono::seconds(2));

// The process groups currently registered.
std::vector<pid_t> live_child_groups();

}  // namespace tarsk::base::process
