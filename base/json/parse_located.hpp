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

// Receives, one at a time, the elements of an array that `parse_streamed`
// does not keep.
class ArrayElementSink {
 public:
  virtual ~ArrayElementSink() = default;
  // An array value of the streamed member opens (again, for a repeated
  // member: what came before belongs to the earlier value).
  virtual void begin() = 0;
  // One element, complete, in the order written.
  virtual void element(Json&& value) = 0;
};

// `parse`, except that the elements of an array that is the value of a
// member named `key` of the top-level object go to `sink` as each is
// complete instead of into the value: in the value returned that member
// holds an empty array. So a large list of records is held one record at a
// time. The text, the errors and every other member are exactly as `parse`
// has them (also the nesting limit, counted from the top); a member of
// another kind, and anything below the top level, is kept as usual. What
// the sink received before an error is no part of any value.
ReadResult<Json> parse_streamed(std::string_view text, std::string_view key,
                                ArrayElementSink& sink);

}  // namespace tarsk::base::json
