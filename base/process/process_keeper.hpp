#pragma once

// The process keeper: nothing a command starts outlives the program.
//
// A child spawned with `SpawnOptions::keeper` set is not started directly.
// The program starts `tarsk-process-keeper` (a small program of ours, built
// beside every program that links this library), and the keeper starts the
// command as its own child, leading a process group of its own:
//
//   program ── keeper (its own group; parent-death signal set; child subreaper)
//                └── command (group C) ── whatever it starts (group C, or a
//                                          session of its own: setsid)
//
// - When the program dies, however it dies (kill -9 included), the kernel
//   signals the keeper (the parent-death signal, which by itself reaches only
//   a direct child) and the keeper kills group C and every descendant.
// - When the command ends, the keeper kills what is left of group C and of
//   its descendants, reaps the command and exits with its status (the exit
//   code, or 128 + the signal), so the program sees the command's status as
//   the keeper's.
// - Descendants are found wherever they went: the keeper is their child
//   subreaper (PR_SET_CHILD_SUBREAPER), so one whose parent ended (a
//   `setsid sleep 600 &` of a shell that exited, a double fork) is
//   reparented to the keeper rather than to the system, and the keeper walks
//   the process table from itself down, killing until none is left.
// - SIGTERM, SIGINT, SIGHUP and SIGQUIT sent to the keeper are passed on to
//   group C; `kKeeperEndSignal` kills group C and every descendant at once. `ChildProcess` does
//   this itself: `terminate` sends SIGTERM, then `kKeeperEndSignal` after the
//   grace period.
// - Should the keeper itself be killed or stopped, the command dies with it
//   (a killed keeper), and the program ends the rest: each command runs in
//   a cgroup of its own where the system lets the program make one
//   (command_cgroup.hpp), which the program kills whole at the command's end
//   whatever became of the keeper, and sweeps at the next start should the
//   program itself have died; elsewhere the program is the subreaper of its
//   children, so that what a dead keeper leaves comes to the program, which
//   ends it (`ChildProcess::keeper_trouble`, `terminate`).
// - A keeper that cannot do its part refuses to start the command, with the
//   step that failed (`KeeperStep`, `keeper_error_category`): it cannot be
//   the command's subreaper, or cannot read the process table, and no
//   cgroup holds the command. A process table that cannot be read at the
//   command's end is reported to the program, which ends what is left.
// - Processes are killed through a descriptor of their own (pidfd), checked
//   to be the process the table named, never by a pid that may have been
//   reused.
// The command's standard streams, working folder and environment are those
// the spawn asked for; the keeper keeps none of the streams open.
//
//   auto child = ChildProcess::spawn({.argv = {"bash", "-c", script}, .keeper = true, ...});
//   child->pid();        // the keeper's pid
//   child->terminate();  // the command's whole group ends
//
// Without a cgroup, a descendant that makes itself a subreaper escapes the
// keeper's walk while the keeper lives; with one, nothing does.

#include <signal.h>

#include <filesystem>
#include <system_error>

namespace tarsk::base::process {

// Sent to a keeper: kill the command's whole group now. Also the keeper's
// parent-death signal.
inline constexpr int kKeeperEndSignal = SIGUSR1;

// The keeper program: `tarsk-process-keeper` in the folder of the running
// program. A spawn through a keeper fails with ENOENT when it is missing.
const std::filesystem::path& process_keeper_path();

// The step of a start (or of a command's end) that failed, as the keeper
// reports it to the program with the errno.
enum class KeeperStep : int {
  Spawn = 0,              // the program's own fork, exec or working folder: a plain errno
  ParentDeathSignal = 1,  // "could not be tied to the program"
  Subreaper = 2,          // "could not become the subreaper of the command's processes"
  ProcessTable = 3,       // "cannot read the process table (/proc)"
  Fork = 4,               // "could not start the command"
  CommandGroup = 5,       // "could not give the command a process group of its own"
  ReadConfinement = 6,    // "could not confine the command's reads"
  Exec = 7,               // the command's exec: a plain errno
  Cgroup = 8,             // "could not put the command in its cgroup"
};

// Errors of a keeper's steps: `value` is step * 65536 + errno, the message
// "process keeper: {what failed}: {the system's text}", and each compares
// equal to its errno's std::errc. Spawn and Exec give the plain errno
// (std::generic_category) instead.
const std::error_category& keeper_error_category();
std::error_code keeper_error(KeeperStep step, int error);

}  // namespace tarsk::base::process
