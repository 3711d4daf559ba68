#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// exceeded". A text of up to 64 KiB is read by simdjson first, and by
// nlohmann's parser only when simdjson's reading cannot be vouched for
// (parse_located.hpp); the value is the same either way.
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

// Which arrays of a text `parse_streamed` hands over element by element
// instead of building: the top-level array, and the arrays that are the
// values of members of the top-level object with one of these keys: the
// first member with each key, a repeat being built like any other member,
// or, with `every_repeat`, each member with the key (an element's `member`
// tells which).
struct StreamShape {
  bool top_level_array = false;
  std::vector<std::string> member_arrays;
  bool every_repeat = false;
};

// Where a handed-over element stands: the member of the top-level object
// whose array holds it, counted among that object's members in the order
// written from 0 (repeats included), and its key (0 and empty for the
// top-level array); its index in that array.
struct StreamedElement {
  std::size_t member = 0;
  std::string_view key;
  std::size_t index = 0;
};

// Takes each element as it is completed; answers false to stop the read,
// which then fails with the text "stopped".
using StreamedElementSink = std::function<bool(const StreamedElement&, Json&&)>;

// Pulls the next bytes of a text into the buffer given: how many, 0 at the
// end (a source that fails answers 0 and keeps its reason).
using TextSource = std::function<std::size_t(std::span<char>)>;

// Reads one JSON text exactly as `parse` does (the same grammar, repeated
// keys kept, the same error texts and depth limit, counted across the whole
// text), but hands the elements of the arrays `shape` names to `element`
// one at a time, as soon as each is complete, and builds only the rest: the
// value returned holds each such array in its place, empty. So a text of a
// few large arrays is read holding one element at a time. The elements
// before a syntax error have been handed over by the time it is answered.
ReadResult<Json> parse_streamed(std::string_view text, const StreamShape& shape,
                                const StreamedElementSink& element);
// The same over a text read in pieces from `source`, holding only the piece
// being read besides what is built.
ReadResult<Json> parse_streamed(const TextSource& source, const StreamShape& shape,
                                const StreamedElementSink& element);

}  // namespace tarsk::base::json
