#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::base::log {

// Levels from most to least severe. A message is written when its level is at
// or above the threshold (error is always the most severe).
enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

std::string_view level_name(Level level);

// Threshold read once from the TARSK_LOG environment variable
// ("error", "warn", "info", "debug", "trace", in any case, blanks around
// ignored); info when unset, blank or unknown.
Level threshold();
// The level a TARSK_LOG value names, as above; none for any other text.
std::optional<Level> level_from_name(std::string_view text);
// When TARSK_LOG holds a value that names no level: a sentence saying so,
// for the program to log at start-up. None when it is unset, blank or good.
std::optional<std::string> threshold_setting_problem();
void set_threshold(Level level);
bool enabled(Level level);

// Writes one line to standard error: time, level, target, message.
void write(Level level, std::string_view target, std::string_view message);

// Also writes every line that passes the threshold to `file` (appended and
// flushed line by line), for the log file beside standard error. The file
// stays owned by the caller and must outlive its use; nullptr stops it.
void set_file_output(std::FILE* file);

// A sink that receives every message that passes the threshold, in addition
// to standard error. Tests use it to check what was logged. Passing an empty
// function removes it.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_sink_for_testing(Sink sink);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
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
