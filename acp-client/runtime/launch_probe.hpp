#pragma once

// The launch-option probe: one run of an agent's program outside any session,
// with extra arguments that make it print its help, whose standard output
// the launch-option discovery reads.
//
// The run: the agent's `command` (a bare name looked up in the PATH of the
// agent's environment first, as the agent transport does), then
// `strip_launch_args` of its `args` followed by the extra arguments; the
// agent's `env` set over the inherited environment; the inherited working
// folder; no standard input. It runs in a process group of its own under the
// process keeper, and both output streams are read concurrently to their end,
// as raw bytes and without a size limit.
//
// The result:
//   - the limit (30 s from the start) passes first: the group is killed,
//     "ACP capability probe timed out";
//   - the program cannot be started (or its output cannot be read): the
//     system's text ("No such file or directory (os error 2)");
//   - exit code 0: standard output when it is UTF-8, else
//     `probe_output_utf8_error` ("ACP capability probe returned invalid
//     UTF-8: {}");
//   - any other code: "ACP capability probe failed: {}" with standard error
//     decoded (bad bytes replaced) and trimmed; standard output is ignored.
// It keeps no state; several probes may run at once, each blocking its
// thread. `stop` abandons a probe early (the group is killed, "ACP capability
// probe abandoned"): the discovery stops the second probe once the first
// has failed.

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "acp-client/runtime/configured_agent.hpp"
#include "base/unicode.hpp"

namespace tarsk::acp {

inline constexpr std::chrono::milliseconds kLaunchProbeLimit = std::chrono::seconds(30);

// The arguments without "--model", "--reasoning-effort" and "--effort" (each
// with the argument after it), without those written "--flag=value", without
// "--acp" and "--stdio"; then the extra arguments.
std::vector<std::string> strip_launch_args(const std::vector<std::string>& args,
                                           const std::vector<std::string>& extra);

std::expected<std::string, std::string> probe_launch_options(
    const ConfiguredAgent& agent, const std::vector<std::string>& extra,
    std::chrono::milliseconds limit = kLaunchProbeLimit, std::stop_token stop = {});

// "ACP capability probe returned invalid UTF-8: " + the decoding error's text.
std::string probe_output_utf8_error(const base::unicode::Utf8Error& error);

}  // namespace tarsk::acp
