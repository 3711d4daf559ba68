/*
 * Runs a child process to its end and turns the outcome into either decoded output or one failure
 * sentence naming the tool. The deadline and the abort token are handed to the child runner; its
 * error kind then selects the sentence. Both output streams pass through the same decoding and
 * line-break conversion.
 */
#include "cadrel-kit/tools/program_run.hpp"

#include <fmt/format.h>

#include "base/process/child_run.hpp"
#include "cadrel-kit/utils/utf8_lossy.hpp"

namespace cadrel {

namespace {

// Decodes first, then rewrites line breaks: "a\r\nb\rc" becomes "a\nb\nc". The result is never
// longer than the decoded text, so the one reserve is enough.
std::string output_text(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the "\n" of a pair, which would otherwise come out as two line breaks.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::expected<ProgramOutput, std::string> run_tool_program(
    std::string_view tool_name, std::vector<std::string> argv, const std::string& cwd,
    std::chrono::milliseconds timeout, std::stop_token abort, int cwd_fd, int read_confinement) {
  // Taken before the child starts, so the time spent starting it counts towards the time-out.
  const auto start = std::chrono::steady_clock::now();
  using tarsk::base::process::ChildRun;
  using tarsk::base::process::ChildRunError;
  auto run = tarsk::base::process::run_child_to_end(ChildRun{.argv = std::move(argv),
                                                             .cwd = cwd,
                                                             .cwd_fd = cwd_fd,
                                                             .read_confinement = read_confinement,
                                                             .env = {},
                                                             .deadline = start + timeout},
                                                    abort);
  if (!run) {
    switch (run.error().kind) {
      case ChildRunError::Kind::Aborted:
        return std::unexpected(fmt::format("{} aborted", tool_name));
      case ChildRunError::Kind::TimedOut:
        // Reports the time that really passed, cut to whole seconds, not the configured limit: 2.9
        // seconds reads as "2s".
        return std::unexpected(fmt::format("{} timed out after {}s", tool_name,
                                           std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
      case ChildRunError::Kind::Spawn:
        return std::unexpected(
            fmt::format("Failed to spawn {}: {}", tool_name, run.error().message));
      case ChildRunError::Kind::Io:
      case ChildRunError::Kind::OutputTooLarge:  // the run sets no bound
        return std::unexpected(
            fmt::format("Failed to read output from {}: {}", tool_name, run.error().message));
    }
  }
  // A non-zero status is not a failure here; callers must look at exit_code themselves.
  return ProgramOutput{.stdout_text = output_text(run->stdout_bytes),
                       .stderr_text = output_text(run->stderr_bytes),
                       .exit_code = run->status};
}

}  // namespace cadrel
