#pragma once

// Parsing for readers that need more than `parse` gives: where a strict
// parse stopped and why, and the first value at the start of a longer text.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.hpp"

namespace tarsk::base::json {

// Where and how `parse` failed, for readers whose errors name a position.
struct ParseFailure {
  enum class Kind {
    // The text ended inside the value (`in_string`: inside a string).
    EndOfInput,
    // Something other than white space follows the value.
    TrailingCharacters,
    // Nesting deeper than kMaxDepth.
    TooDeep,
    // Any other syntax error; `message` is the parser's description.
    Syntax,
  };
  Kind kind = Kind::Syntax;
  bool in_string = false;
  // The byte the parser stopped at (the opening bracket for TooDeep).
  std::size_t offset = 0;
  std::string message;
};

// The quick reading behind `parse` (base/json/quick.cpp): the value simdjson
// reads, built as `parse` builds it, for a text of up to
// kQuickParseMaxBytes; none whenever `parse`'s own reading has to decide (a
// larger text, anything simdjson refuses, nesting deeper than 64, a zero
// that may be "-0"), which then gives the value or the exact error.
inline constexpr std::size_t kQuickParseMaxBytes = std::size_t{64} << 10;
std::optional<Json> parse_quickly(std::string_view text);

// `parse` without its quick reading, for checking the one against the
// other.
ReadResult<Json> parse_without_quick_reading_for_testing(std::string_view text);

// `parse`, with a failure described by kind and byte offset.
std::expected<Json, ParseFailure> parse_located(std::string_view text);

// The first JSON value at the start of `text` (white space may precede it;
// whatever follows it is ignored), for scanning values out of larger text.
// A repeated key keeps the place of its first occurrence and the value of
// its last; nesting deeper than kMaxDepth is refused. None when the text
// holds no complete value at its start. `examined`, when given, receives
// how many bytes the parser looked at (a number's end is known only from
// the byte after it). When that is less than the text's length the parser
// never met the end, and the same call on any text that begins with those
// bytes gives the same answer.
std::optional<Json> parse_first_value(std::string_view text, std::size_t* examined = nullptr);

}  // namespace tarsk::base::json
