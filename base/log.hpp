#pragma once

// The process's log: every event has a level, a target (the emitting
// module's path, "tarsk_lib::diagnostics") and a message that already holds
// its `name=value` fields (base/log_fields.hpp). A directive filter decides
// which events pass, before anything is formatted; each one that passes
// becomes one line, written whole to standard error and then to the log
// file when one is open:
//
//   2026-01-02T03:04:05.123456Z  INFO tarsk_lib::diagnostics: message key="value"
//
// (UTC with microseconds, the level right-aligned in five characters.) The
// time, level and target carry colour escapes unless NO_COLOR is set to a
// non-empty value; both outputs get the same bytes.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::base::log {

// Levels from most to least severe.
enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// A level's name in any case, blanks around ignored; the empty text is info.
// None for any other text.
std::optional<Level> level_from_name(std::string_view text);

// Which events pass. A directive is a bare level (every target) or
// `target=level` (targets beginning with that module path); `off` stands
// for no level. The directive with the longest matching target decides; an
// event no directive matches does not pass, so a filter without directives
// passes nothing.
struct Directive {
  std::string target;          // empty: every target
  std::optional<Level> level;  // none: off
};
struct Filter {
  std::vector<Directive> directives;

  bool passes(Level level, std::string_view target) const;
  // The default: "info" for every target.
  static Filter info();
};

// Parses a TARSK_LOG value: a comma list of directives, empty pieces
// dropped. None when any piece is neither a level nor `target=level`.
std::optional<Filter> parse_filter(std::string_view text);
// The filter TARSK_LOG asks for: unset (or not UTF-8) is "info", set but
// empty is nothing at all, and a value with one unparsable piece is "info".
Filter filter_from_environment();
// When TARSK_LOG holds a value that does not parse: a sentence saying so,
// for the program to log at start-up. None when it is unset or good.
std::optional<std::string> threshold_setting_problem();

// The filter in force; read from TARSK_LOG at first use.
Filter filter();
void set_filter(Filter filter);
// Shorthands for a filter of one bare directive; `threshold` is the level
// of the bare directive in force (error when there is none).
Level threshold();
void set_threshold(Level level);

// True when an event of `level` from `target` would be written (or a test
// sink is set). Cheap: called before the message is formatted.
bool enabled(Level level, std::string_view target = {});

// One formatted line, line feed included. `unix_micros` is the event's time.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::int64_t unix_micros, bool colour);
// Colour escapes in lines: on unless NO_COLOR was non-empty at first use.
bool colour();
void set_colour(bool on);

// Formats one event and writes it to standard error and the file output.
void write(Level level, std::string_view target, std::string_view message);

// Also writes every line to the file descriptor `fd` (opened for appending;
// owned by the caller and kept open while it is set); -1 stops it.
void set_file_output(int fd);
// The file descriptor lines go to, or -1: for the fatal-signal path, which
// writes there without taking the file lock.
int file_output();

// Lines held in memory instead of written one by one, for a stretch of the
// program where two system calls a line count (start-up, up to its
// announcement): while held, each passing line is formatted at its event's
// time and kept, in order, and what is kept reaches both outputs in one
// write each when `write_held_lines` or `stop_holding_lines` is called.
// A warning or an error is written at once, after what was kept before it,
// once a file output is set (before, it is kept with the rest, so that the
// file gets it), and so is a line that would take the kept bytes past
// kHeldLineBytes (what was kept first). What is kept when the process is
// killed is lost; the fatal-signal path writes it first
// (`write_held_lines_from_signal`).
inline constexpr std::size_t kHeldLineBytes = 64 << 10;
void hold_lines();
// Writes what is kept; holding goes on.
void write_held_lines();
// Writes what is kept and ends holding: each line is written at once again.
void stop_holding_lines();
bool holding_lines();
// Writes what is kept to `fd` without a lock or an allocation (a line being
// added meanwhile is left out), for a fatal-signal handler.
void write_held_lines_from_signal(int fd);

// A sink that receives every event, whatever the filter, in addition to the
// outputs. Tests use it to check what was logged. An empty function removes
// it.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_sink_for_testing(Sink sink);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace tarsk::base::log
