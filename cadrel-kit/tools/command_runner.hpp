#pragma once

// Running one child process for an engine tool while keeping the user
// informed.
//
//   auto out = run_command_streaming({.program = "bash", .args = {"-c", cmd}, .cwd = dir},
//                                    {.abort = context.abort, .description = label,
//                                     .tool_name = "Bash", .sink = current_tool_progress_sink(),
//                                     .timeout = std::chrono::seconds(120)});
//
// The child gets /dev/null as standard input and pipes for its output, in a
// process group of its own under a process keeper (base/process/
// process_keeper.hpp): when the command ends, what it left running in its
// group is ended with it, and should the program die (even by SIGKILL) the
// whole group goes too. Two reader threads feed the runner through a
// queue of 64 chunks; each stream keeps at most 200000 bytes (the rest is
// read and dropped, so the child never blocks on a full pipe), ending with
// "\n... (stdout truncated)" or "\n... (stderr truncated)" when cut.
//
// While it runs, and when a progress sink is given, the runner sends without
// ever waiting (a full or gone channel drops the message, logged at debug):
// - Status every second: "{label}({elapsed})--{last line}", or
//   "{label}({elapsed})--运行中..." before any output;
// - Progress every 30 s: "[{tool}]{ ({description})} 运行中 ({s}s) — 累积
//   {KB}KB\n{tail}", with a note once the output has not changed for 90 s;
// - ToolOutput (the whole output so far) at most every 200 ms.
// It waits for the first of, in this order: the abort, the deadline, a
// chunk, the status tick, the progress tick. An abort or a passed deadline
// kills the child's whole process group (SIGKILL) and reaps the child before
// the run returns; a descendant that left the group (setsid) is found and
// ended by the keeper too.
// A background child that outlives the command holds the pipes only until
// the command ends (its group is ended then).
//
// After a normal end the final ToolOutput and an empty Status are sent,
// each waiting at most a second for room; a failed end sends the empty
// Status only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

// The command a tool prepared.
struct CommandSpec {
  // Without a '/' it is looked up in `search_path` when given, else in
  // this process's PATH.
  std::string program;
  std::vector<std::string> args;
  std::string cwd;  // empty: this process's working directory
  // A held folder to start in instead of `cwd` (its descriptor), and a
  // Landlock ruleset of what the command may read (-1: none of either).
  int cwd_fd = -1;
  int read_confinement = -1;
  // Set or replaced in the child's copy of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> search_path;
  // Also hand back standard output's bytes as the child wrote them
  // (`CommandOutput::stdout_bytes`), for output that names files.
  bool keep_stdout_bytes = false;
};

struct CommandOutput {
  std::string stdout_text;  // converted: lossy UTF-8, CRLF and CR as LF
  std::string stderr_text;
  std::int32_t exit_code = 0;  // the exit code, or 128 + signal
  // With `CommandSpec::keep_stdout_bytes`: the same output unconverted,
  // within the same bound.
  std::optional<std::string> stdout_bytes = std::nullopt;
  bool operator==(const CommandOutput&) const = default;
};

// The runner's periods and its clock. The clock gives every instant the
// messages show (elapsed and stalled seconds, the 200 ms gap); the periods
// decide when the ticks come, in real time.
struct CommandTiming {
  std::chrono::milliseconds status_period{1000};
  std::chrono::milliseconds progress_period{30000};
  std::chrono::milliseconds output_gap{200};
  std::chrono::milliseconds final_send_limit{1000};
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: steady_clock
};

struct CommandRun {
  std::stop_token abort;
  std::optional<std::string> description;  // the progress label
  std::string tool_name;                   // shown in messages and errors
  // Where progress goes, and the call it belongs to; none: no message at
  // all. A sink with an empty tool-use id gets no ToolOutput.
  std::optional<ToolProgressSink> sink;
  std::optional<std::chrono::milliseconds> timeout;
  CommandTiming timing;
};

// The output, or one of: "Failed to spawn {tool}: {error}", "{tool}
// aborted", "{tool} timed out after {s}s", "Failed to read {stream} from
// {tool}: {error}", "Failed to wait for {tool}: {error}", "event receiver
// dropped while sending final command events", "event channel remained full
// while sending final command events" (a failure's text followed by "; "
// and one of the last two when its final Status could not be sent).
std::expected<CommandOutput, std::string> run_command_streaming(const CommandSpec& command,
                                                                const CommandRun& run);

// The bytes as text: invalid UTF-8 as U+FFFD, "\r\n" and then "\r" as "\n".
std::string command_text(std::string_view bytes);

// Standard output, then (when standard error is not empty) a line break
// unless the output is empty or ends with one, "STDERR:\n" and standard
// error. Both texts already converted.
std::string combine_output(std::string_view out, std::string_view err);

// "运行{s}秒", "运行{m}分{s}秒", "运行{h}小时{m}分{s}秒", "运行{d}天{h}小时{m}分{s}秒".
std::string format_elapsed(std::uint64_t seconds);

// The status line of a running command (see above).
std::string command_status_line(std::string_view label, std::uint64_t elapsed_seconds,
                                std::string_view combined);

// The progress summary of a running command (see above).
std::string command_progress_message(std::string_view tool_name,
                                     const std::optional<std::string>& description,
                                     std::uint64_t elapsed_seconds, std::uint64_t kept_bytes,
                                     std::string_view combined, std::uint64_t stalled_seconds);

// This process's PATH as first read (empty when unset or not UTF-8), kept
// for the life of the process. Shells started by the agent get it.
const std::string& cached_process_path();

// Where `program` is started from: looked up in `search_path` when given,
// else in this process's PATH (an executable regular file either way); a
// name with '/' as it stands. None when it is nowhere.
std::optional<std::string> find_command(std::string_view program,
                                        const std::optional<std::string>& search_path);

// True when `name` can be started: a name with '/' must be an executable
// regular file; otherwise such a file must exist in one of the directories
// of `path` (a ':'-separated list; empty: false).
bool command_exists(std::string_view name, std::string_view path);

}  // namespace cadrel
