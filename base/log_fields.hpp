#pragma once

// Structured log lines: the message, then each field as ` key=value`. Text
// values are written in double quotes with `"`, `\` and control characters
// escaped; numbers and booleans bare.
//
//   base::log::info(kTarget, "{}", log::log_line("Tarsk startup phase changed",
//                                          {{"startup_phase", phase}, {"elapsed_ms", 12}}));

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarsk::base::log {

struct LogField {
  LogField(std::string_view key, std::string_view text);
  LogField(std::string_view key, const char* text) : LogField(key, std::string_view(text)) {}
  LogField(std::string_view key, const std::string& text) : LogField(key, std::string_view(text)) {}
  LogField(std::string_view key, std::int64_t number);
  LogField(std::string_view key, std::uint64_t number);
  LogField(std::string_view key, int number) : LogField(key, static_cast<std::int64_t>(number)) {}
  LogField(std::string_view key, bool flag);
  // A name from a fixed set (an enumeration value), written bare.
  static LogField word(std::string_view key, std::string_view name);

  std::string_view key;
  std::string value;  // already formatted
};

std::string log_line(std::string_view message, std::initializer_list<LogField> fields);

// The quoted form of a text value.
std::string quote_log_value(std::string_view text);
// A text as a debug listing writes it: as quote_log_value, with NUL written
// `\0` and DEL escaped too.
std::string quote_debug_text(std::string_view text);

}  // namespace tarsk::base::log
