/*
 * Runs one git command through the general child-process runner and sorts the outcome into output
 * or a `GitContextError`. Failures of the run itself are mapped first; only then are exit status
 * and error text looked at.
 */
#include "cadrel-kit/context/git_status.hpp"

#include <fmt/format.h>

#include "base/process/child_run.hpp"
#include "base/unicode.hpp"
#include "cadrel-kit/utils/utf8_lossy.hpp"

namespace cadrel {

namespace unicode = tarsk::base::unicode;

std::string GitContextError::display() const {
  switch (kind_) {
    case Kind::TimedOut:
      return fmt::format("git context timed out after {}s", seconds_);
    case Kind::Cancelled:
      return "git context cancelled";
    case Kind::Failed:
      return "failed to run git: " + detail_;
  }
  return detail_;
}

std::expected<GitOutput, GitContextError> run_git(const GitCommand& command,
                                                  std::stop_token abort) {
  using tarsk::base::process::ChildRun;
  using tarsk::base::process::ChildRunError;
  // Setting `GIT_TERMINAL_PROMPT` to 0 makes git fail instead of asking for credentials on the
  // terminal, where it would wait until the deadline.
  ChildRun run{.argv = {command.program},
               .cwd = command.cwd,
               .env = {{"GIT_TERMINAL_PROMPT", "0"}},
               .deadline = command.deadline};
  run.argv.insert(run.argv.end(), command.args.begin(), command.args.end());
  auto output = tarsk::base::process::run_child_to_end(run, abort);
  if (!output) {
    switch (output.error().kind) {
      case ChildRunError::Kind::Aborted:
        return std::unexpected(GitContextError::cancelled());
      case ChildRunError::Kind::TimedOut:
        // The text names the fixed budget, not the time this command had: with a shorter deadline
        // it still says 5s.
        return std::unexpected(GitContextError::timed_out(kGitContextSeconds));
      case ChildRunError::Kind::Spawn:
      case ChildRunError::Kind::Io:
      case ChildRunError::Kind::OutputTooLarge:  // the run sets no bound
        return std::unexpected(GitContextError::failed(output.error().message));
    }
  }
  std::string stdout_text(unicode::trim_white_space(utf8_lossy(output->stdout_bytes)));
  if (output->status == 0) return GitOutput{.stdout_text = std::move(stdout_text), .success = true};
  const std::string stderr_text(unicode::trim_white_space(utf8_lossy(output->stderr_bytes)));
  // Lowercased for the search only; the error keeps git's own spelling.
  const std::string lowered = unicode::ascii_lowercase(stderr_text);
  if (lowered.find("permission denied") != std::string::npos ||
      lowered.find("not a git repository") != std::string::npos)
    return std::unexpected(GitContextError::failed(stderr_text));
  // Other non-zero exits are results, not errors: callers probe with commands such as `rev-parse
  // --verify` and read `success`.
  return GitOutput{.stdout_text = std::move(stdout_text), .success = false};
}

}  // namespace cadrel
