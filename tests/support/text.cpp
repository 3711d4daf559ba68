/*
 * Builds repeated text and checks or counts characters without allocating for the checks.
 */
#include "tests/support/text.hpp"

namespace tarsk::testing {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

bool is_sqlite_datetime(std::string_view text) {
  constexpr std::string_view kShape = "0000-00-00 00:00:00";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '0' in the shape accepts any digit and other characters must match exactly, so a 'T' at
    // index 10 fails.
    const bool ok = kShape[i] == '0' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // Advancing by one finds overlaps: "aa" in "aaa" matches at 0 and 1, giving 2.
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace tarsk::testing
