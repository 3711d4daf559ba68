#pragma once

// Running git for the environment context of a run.
//
// `collect_git_status` runs one git command in a folder, bounded by a
// deadline and watching the run's abort signal. git runs in a process group
// of its own; on a time-out or a cancellation the whole group is ended
// before the call returns. git's standard input and error are closed.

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

struct GitCommand {
  std::string cwd;
  std::vector<std::string> args;  // after the program name
  std::chrono::steady_clock::time_point deadline;
  // Whole seconds named in the time-out text.
  std::uint64_t timeout_seconds = 5;
  std::string program = "git";
};

std::expected<GitOutput, GitContextError> collect_git_status(const GitCommand& command,
                                                             std::stop_token abort);

}  // namespace cadrel
