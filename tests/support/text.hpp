#pragma once

// Texts built for tests, and checks of their shape.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarsk::testing {

// `unit` written `times` times in a row.
std::string repeat(std::string_view unit, std::size_t times);

// Whether `text` is "YYYY-MM-DD HH:MM:SS" with ASCII digits, as SQLite's
// datetime('now') writes it. The shape only: the values are not checked.
bool is_sqlite_datetime(std::string_view text);

// Whether `text` is exactly `length` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t length);

// How many times `part` occurs in `text`, overlapping occurrences included.
std::size_t count_of(std::string_view text, std::string_view part);

}  // namespace tarsk::testing
