/*
 * Turns an agent's launch command into a single help run and its outcome into either the printed
 * text or one error message. `probe_launch_options` builds the argument list with
 * `strip_launch_args`, blocks until the child ends, then judges the result in a fixed order: a
 * failed run, a non-zero status, and last the encoding of standard output.
 */
#include "acp-client/runtime/launch_probe.hpp"

#include <array>
#include <string_view>

#include "base/process/child_process.hpp"
#include "base/process/child_run.hpp"
#include "cadrel-kit/utils/utf8_lossy.hpp"
#include "core/mcp_client/stdio_launch.hpp"

namespace tarsk::acp {
namespace {

constexpr std::array<std::string_view, 3> kValueFlags = {"--model", "--reasoning-effort",
                                                         "--effort"};

bool is_launch_mode_flag(std::string_view arg) { return arg == "--acp" || arg == "--stdio"; }

bool is_value_flag(std::string_view arg) {
  for (auto flag : kValueFlags)
    if (arg == flag) return true;
  return false;
}

// "=" must follow the flag directly: "--effort=" matches even with an empty value, while
// "--effortless" has "l" there and is kept.
bool is_value_flag_with_value(std::string_view arg) {
  for (auto flag : kValueFlags)
    if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=') return true;
  return false;
}

}  // namespace

std::vector<std::string> strip_launch_args(const std::vector<std::string>& args,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The value is skipped unread, whatever it looks like. If the flag is the last argument, `i`
    // passes the end and the loop stops.
    if (is_value_flag(args[i])) {
      ++i;  // and its value
      continue;
    }
    if (is_value_flag_with_value(args[i]) || is_launch_mode_flag(args[i])) continue;
    out.push_back(args[i]);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::string probe_output_utf8_error(const base::unicode::Utf8Error& error) {
  return "ACP capability probe returned invalid UTF-8: " + error.message();
}

std::expected<std::string, std::string> probe_launch_options(const ConfiguredAgent& agent,
                                                             const std::vector<std::string>& extra,
                                                             std::chrono::milliseconds limit,
                                                             std::stop_token stop) {
  base::process::ChildRun run;
  // When the lookup finds nothing the command is used as written, so a missing program surfaces as
  // the system's own start error.
  run.argv.push_back(
      core::mcp::choose_stdio_program(agent.command, agent.env).value_or(agent.command));
  for (auto& arg : strip_launch_args(agent.args, extra)) run.argv.push_back(std::move(arg));
  for (const auto& [name, value] : agent.env) run.env.emplace_back(name, value);
  run.deadline = std::chrono::steady_clock::now() + limit;
  run.keeper = true;

  auto output = base::process::run_child_to_end(run, std::move(stop));
  if (!output) {
    using Kind = base::process::ChildRunError::Kind;
    switch (output.error().kind) {
      case Kind::TimedOut:
        return std::unexpected(std::string("ACP capability probe timed out"));
      case Kind::Aborted:
        return std::unexpected(std::string("ACP capability probe abandoned"));
      case Kind::Spawn:
      case Kind::Io:
        return std::unexpected(base::process::os_error_text(output.error().error_number));
      case Kind::OutputTooLarge:  // the run sets no bound
        return std::unexpected(std::string("ACP capability probe failed: output too large"));
    }
  }
  if (output->status != 0) {
    // Decoded leniently, so that a bad byte in the error text cannot hide the failure itself.
    const std::string errors = cadrel::utf8_lossy(output->stderr_bytes);
    return std::unexpected("ACP capability probe failed: " +
                           std::string(base::unicode::trim_white_space(errors)));
  }
  // Strict, unlike standard error: "ok" followed by byte 0xFF is refused at index 2.
  if (auto valid = base::unicode::validate_utf8(output->stdout_bytes); !valid)
    return std::unexpected(probe_output_utf8_error(valid.error()));
  // The explicit move avoids a copy, since a member of `output` is not moved on return by itself.
  return std::move(output->stdout_bytes);
}

}  // namespace tarsk::acp
