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
// - Should the keeper itself be killed, the command (not what it started)
//   dies with it.
// The command's standard streams, working folder and environment are those
// the spawn asked for; the keeper keeps none of the streams open.
//
//   auto child = ChildProcess::spawn({.argv = {"bash", "-c", script}, .keeper = true, ...});
//   child->pid();        // the keeper's pid
//   child->terminate();  // the command's whole group ends
//
// Only a descendant that makes itself a subreaper, or that the keeper's own
// death leaves behind, escapes.

#include <signal.h>

#include <filesystem>

namespace tarsk::base::process {

// Sent to a keeper: kill the command's whole group now. Also the keeper's
// parent-death signal.
inline constexpr int kKeeperEndSignal = SIGUSR1;

// The keeper program: `tarsk-process-keeper` in the folder of the running
// program. A spawn through a keeper fails with ENOENT when it is missing.
const std::filesystem::path& process_keeper_path();

}  // namespace tarsk::base::process
