#pragma once

// One child program run to its end with both output pipes read whole,
// bounded by a deadline and an abort signal.
//
// The child gets no standard input and runs in a process group of its own;
// on a time-out, an abort or output past its bound the whole group is killed
// and reaped before the call returns (a descendant that starts a session of
// its own leaves the group and is not reached). With `keeper` the group also
// ends with the program, however the program ends (process_keeper.hpp).
//
//   ChildRun run{.argv = {"git", "status"}, .deadline = Clock::now() + 5s};
//   auto output = run_child_to_end(run, stop_token);

#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tarsk::base::process {

struct ChildRun {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH unless it holds a '/'
  std::string cwd;                // empty: this process's folder
  int cwd_fd = -1;                // a folder to start in instead (SpawnOptions::cwd_fd)
  int read_confinement = -1;      // SpawnOptions::read_confinement
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited one
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool keeper = false;
  // Standard output longer than this ends the run with OutputTooLarge.
  std::size_t max_stdout_bytes = std::numeric_limits<std::size_t>::max();
  // Of standard error the first this many bytes are kept; the rest is read
  // and dropped, so the child never stalls on a full pipe.
  std::size_t max_stderr_bytes = std::numeric_limits<std::size_t>::max();
};

struct ChildRunOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int status = -1;  // the exit code, or 128 + the signal number
};

struct ChildRunError {
  enum class Kind { Spawn, Aborted, TimedOut, Io, OutputTooLarge };
  Kind kind;
  std::string message;   // the operating system's text for Spawn and Io
  int error_number = 0;  // its errno
};

// Nothing is started when the abort has already fired or the deadline has
// passed (Aborted, TimedOut).
std::expected<ChildRunOutput, ChildRunError> run_child_to_end(const ChildRun& run,
                                                              std::stop_token abort);

}  // namespace tarsk::base::process
