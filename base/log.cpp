#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/time.hpp"

namespace tarsk::base::log {
namespace {

std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

Level parse_level(const char* text) {
  if (text == nullptr) return Level::Info;
  return level_from_name(text).value_or(Level::Info);
}

std::atomic<int>& threshold_value() {
  static std::atomic<int> value{static_cast<int>(parse_level(std::getenv("TARSK_LOG")))};
  return value;
}

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

Sink& sink() {
  static Sink s;
  return s;
}

std::atomic<bool> sink_set{false};

std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

std::FILE* file_output = nullptr;  // guarded by file_mutex()

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::optional<Level> level_from_name(std::string_view text) {
  text = trim_blanks(text);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info" || lower.empty()) return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::optional<std::string> threshold_setting_problem() {
  const char* value = std::getenv("TARSK_LOG");
  if (value == nullptr || level_from_name(value)) return std::nullopt;
  return fmt::format(
      "TARSK_LOG=\"{}\" names no log level (error, warn, info, debug, trace); logging at info",
      std::string_view(value));
}

Level threshold() { return static_cast<Level>(threshold_value().load()); }

void set_threshold(Level level) { threshold_value().store(static_cast<int>(level)); }

bool enabled(Level level) {
  return static_cast<int>(level) <= threshold_value().load() || sink_set.load();
}

void write(Level level, std::string_view target, std::string_view message) {
  Sink copy;
  {
    std::lock_guard lock(sink_mutex());
    copy = sink();
  }
  if (copy) copy(level, target, message);
  if (static_cast<int>(level) > threshold_value().load()) return;
  std::string line =
      fmt::format("{} {:5} {}: {}\n", time::format_rfc3339_millis(time::now_unix_millis()),
                  level_name(level), target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::lock_guard lock(file_mutex());
  if (file_output != nullptr) {
    std::fwrite(line.data(), 1, line.size(), file_output);
    std::fflush(file_output);
  }
}

void set_file_output(std::FILE* file) {
  std::lock_guard lock(file_mutex());
  file_output = file;
}

void set_sink_for_testing(Sink s) {
  std::lock_guard lock(sink_mutex());
  sink_set.store(static_cast<bool>(s));
  sink() = std::move(s);
}

}  // namespace tarsk::base::log
