#pragma once

// Running git for the environment context of a run.
//
// `run_git` runs one git command in a folder, bounded by a deadline and
// watching the run's abort signal. git runs in a process group of its own;
// on a time-out or a cancellation the whole group is killed and reaped
// before the call returns (a descendant that starts a session of its own
// leaves the group and is not reached). git's standard input is closed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

namespace cadrel {

class GitContextError {
 public:
  enum class Kind { TimedOut, Cancelled, Failed };

  static GitContextError timed_out(std::uint64_t seconds) { return {Kind::TimedOut, seconds, {}}; }
  static GitContextError cancelled() { return {Kind::Cancelled, 0, {}}; }
  static GitContextError failed(std::string detail) { return {Kind::Failed, 0, std::move(detail)}; }

  Kind kind() const { return kind_; }
  // "git context timed out after {secs}s", "git context cancelled",
  // "failed to run git: {detail}".
  std::string display() const;

 private:
  GitContextError(Kind kind, std::uint64_t seconds, std::string detail)
      : kind_(kind), seconds_(seconds), detail_(std::move(detail)) {}
  Kind kind_;
  std::uint64_t seconds_;
  std::string detail_;
};

struct GitOutput {
  std::string stdout_text;  // trimmed of surrounding white space
  bool success = false;     // git exited with status 0
};

// One git run: the folder, the arguments after the program name, and the
// deadline shared by every command of the collection.
struct GitCommand {
  std::string cwd;
  std::vector<std::string> args;
  std::chrono::steady_clock::time_point deadline;
  std::string program = "git";
};

// The seconds named in the time-out text: the whole collection's budget.
inline constexpr std::uint64_t kGitContextSeconds = 5;

// Runs one git command: nothing started when the abort has fired
// (`Cancelled`) or the deadline has passed (`TimedOut`); otherwise both
// output pipes are read whole until git exits, the deadline passes or the
// abort fires, whichever comes first (the last two end git's process group
// and reap it). A non-zero exit whose standard error mentions "permission
// denied" or "not a git repository" (any case) is `Failed` with that text;
// any other exit gives the trimmed standard output.
std::expected<GitOutput, GitContextError> run_git(const GitCommand& command, std::stop_token abort);

}  // namespace cadrel
