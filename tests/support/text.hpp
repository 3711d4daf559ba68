#pragma once

// Texts built for tests, and checks of their shape.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarsk::testing {

// `unit` written `times` times in a row.
inline std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Whether `text` is "YYYY-MM-DD HH:MM:SS" with ASCII digits, as SQLite's
// datetime('now') writes it. The shape only: the values are not checked.
inline bool is_sqlite_datetime(std::string_view text) {
  constexpr std::string_view kShape = "0000-00-00 00:00:00";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = kShape[i] == '0' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// Whether `text` is exactly `length` characters of 0-9 and a-f.
inline bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tarsk::testing
