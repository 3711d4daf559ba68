#pragma once

// The error texts of the strict JSON reader, built in one place. A reader
// reports what it met ("found") and what it takes ("expected"):
//   invalid type: floating point `14.0`, expected u8
//   invalid value: integer `256`, expected u8
//   unknown variant `Standard`, expected one of `compact`, `standard`, `spacious`
//   missing field `name`
//   duplicate field `context_window`
//   invalid length 153, expected fewer elements in array

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tarsk::base::json {

using Json = nlohmann::ordered_json;

// A failed read or parse. The message is the whole text; it names neither the
// member nor its position.
struct ReadError {
  std::string message;
  bool operator==(const ReadError&) const = default;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// What a value is, as the messages name it: null; boolean `true`;
// integer `5` (negative ones with their sign); floating point `14.0`;
// string "a\"b" (escaped); sequence; map.
std::string describe(const Json& value);

// A JSON number held as a double, as the messages write it: the shortest text
// that reads back to the same double, with ".0" on whole numbers, positional
// for decimal exponents from -5 to 15 and with an exponent beyond
// ("14.0", "0.7", "0.00001", "1e-6", "1e16", "1.5e300").
std::string float_text(double value);

// A text as the messages quote it: between double quotes, with the quote,
// the backslash, \t \r \n \0 escaped and other control characters as \u{1b};
// a byte that is not well-formed UTF-8 shows as U+FFFD.
std::string quote_text(std::string_view text);

ReadError missing_field(std::string_view field);
ReadError duplicate_field(std::string_view field);
// "unknown variant `v`, expected `a`" / "… expected `a` or `b`" /
// "… expected one of `a`, `b`, `c`"; with no names, "…, there are no variants".
ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
ReadError invalid_type(const Json& found, std::string_view expected);
ReadError invalid_value(const Json& found, std::string_view expected);
// The same two with the found part given as text (e.g. "map").
ReadError invalid_type_found(std::string_view found, std::string_view expected);
ReadError invalid_value_found(std::string_view found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);

}  // namespace tarsk::base::json
