#pragma once

// A cgroup of its own for each command run under a process keeper, where
// the system lets the program make one: what the command starts stays in
// it whatever it does (a new session, a double fork, a subreaper or a PID
// namespace of its own, a keeper killed or stopped), and is killed whole at
// once (cgroup.kill) when the command ends.
//
// The cgroups sit beneath the program's own cgroup (cgroup v2: the "0::"
// line of /proc/self/cgroup, beneath the cgroup2 mount of
// /proc/self/mountinfo), in a folder of this instance named for the
// program's pid and start time, "tarsk-commands-{pid}-{start}", one
// "command-{n}" each. The next start of the program ends and removes the
// folders of instances that are gone (`end_leftover_command_cgroups`): a
// folder of the pid of a live process with that start time is another
// instance's, and is left alone.
//
// Where the folder cannot be made (the program's cgroup is not the user's to
// write, cgroup v2 is not mounted, the kernel has no cgroup.kill) commands
// run without one; `command_cgroups()` says why, once, in the log.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/unique_fd.hpp"

namespace tarsk::base::process {

class CommandCgroup {
 public:
  // A new cgroup for one command; null when commands get none here.
  static std::shared_ptr<CommandCgroup> create();

  CommandCgroup(const CommandCgroup&) = delete;
  CommandCgroup& operator=(const CommandCgroup&) = delete;
  // Ends it (as `end`) when that has not been done.
  ~CommandCgroup();

  const std::filesystem::path& path() const { return path_; }
  // Its cgroup.procs, open for writing: a child writes "0" there to move
  // itself in before its exec.
  int procs_fd() const { return procs_.get(); }

  // Kills every process in it, waits up to `wait` until none is left, then
  // removes it. True once it is removed.
  bool end(std::chrono::milliseconds wait = std::chrono::seconds(2));

 private:
  CommandCgroup(std::filesystem::path path, UniqueFd folder, UniqueFd procs)
      : path_(std::move(path)), folder_(std::move(folder)), procs_(std::move(procs)) {}

  std::filesystem::path path_;
  UniqueFd folder_;
  UniqueFd procs_;
  bool ended_ = false;
};

// Whether commands get cgroups here: the instance's folder (made at the
// first call), or why not.
std::expected<std::filesystem::path, std::string> command_cgroups();

// Stops handing out cgroups (a move into one failed), with the reason for
// the log.
void give_up_command_cgroups(const std::string& reason);

// Kills what is left in the command cgroups of instances that are gone and
// removes their folders. The number of command cgroups ended.
std::size_t end_leftover_command_cgroups();

// Kills every process in the cgroup folder, waits up to `wait` until it is
// empty and removes it; true when removed. (Also for tests.)
bool end_cgroup_folder(const std::filesystem::path& folder, std::chrono::milliseconds wait);

}  // namespace tarsk::base::process
