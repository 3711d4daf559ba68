#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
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

// The quick reading of the commonest shape of a command's arguments: one
// object whose keys and string values are printable ASCII with no escape
// in them, and whose values are such strings, true, false, null or
// non-negative integers of at most 18 digits, with white space wherever
// `parse` allows it. Gives exactly the value `parse` gives for the text
// (repeated keys kept); nothing for any other text, which is then left to
// `parse`.
std::optional<Json> parse_plain_object(std::string_view text);

// Parses one JSON text with nlohmann's own parser, for files and messages
// where a repeated key is not an error: the member keeps the place of its
// first occurrence and the value of its last. "-0" is the integer 0.
// Nesting deeper than kMaxDepth is refused ("recursion limit exceeded") as
// by `parse`: these texts come from servers and models too. Any other error
// is the library's whole message, label included ("[json.exception.
// parse_error.101] parse error at line 1, column 1: syntax error while
// parsing value - …").
ReadResult<Json> parse_lenient(std::string_view text);

}  // namespace tarsk::base::json
