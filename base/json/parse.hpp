#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.hpp"

namespace tarsk::base::json {

// Nesting of arrays and objects deeper than this is refused, so that no
// later walk over a parsed value can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 127;

// Parses one JSON text (RFC 8259, no comments, nothing but white space after
// the value). Unlike nlohmann's own parser, an object keeps every member as
// written, repeated keys included, so that the record readers can refuse a
// repeated member; `find`, `contains` and `at` see the first of them.
// Numbers keep their kind: non-negative integers up to 2^64-1 are unsigned,
// negative integers down to -2^63 are signed, everything else (a fraction or
// exponent part, a larger integer, "-0") is a double.
// Errors: nlohmann's description with line and column ("parse error at line
// 1, column 3: syntax error while parsing value - …"), or "recursion limit
// exceeded".
ReadResult<Json> parse(std::string_view text);

// Parses one JSON text with nlohmann's own parser, for files and messages
// where a repeated key is not an error: the member keeps the place of its
// first occurrence and the value of its last. "-0" is the integer 0.
// Nesting deeper than kMaxDepth is refused ("recursion limit exceeded") as
// by `parse`: these texts come from servers and models too. Any other error
// is the library's whole message, label included ("[json.exception.
// parse_error.101] parse error at line 1, column 1: syntax error while
// parsing value - …").
ReadResult<Json> parse_lenient(std::string_view text);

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
