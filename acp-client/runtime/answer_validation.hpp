#pragma once

// The fields of an elicitation form and the checks an answer to one of them
// must pass, also applied to the defaults an agent gives.
//
// `ElicitationProperty` is one property of a form's requested schema as the
// protocol describes it, told apart by its "type": "string" (text, or a
// single choice with "enum" or "oneOf"), "number", "integer", "boolean",
// "array" (multi-select, with untitled items {"type": "string", "enum"} or
// titled items {"anyOf": [EnumOption…]}); any other type is kept as Other
// (refused by the form checks). "title", "description", "default" and
// "_meta" of the wrong kind count as absent; a constraint of the wrong kind
// fails the property ("elicitation property `{id}` is invalid: …").
//
// Lengths are Unicode scalar values, never bytes; the client safety limit
// is 16384 of them. Checks, first failure wins:
//   validate_text_answer       safety limit, minLength, maxLength, allowed
//                              values (oneOf's consts, else enum; even an
//                              empty list), pattern (RE2, unanchored: a
//                              match anywhere), format (email, absolute URI
//                              by the WHATWG rules, a real %Y-%m-%d date,
//                              RFC 3339 date-time)
//   parse_elicitation_answer   the safety limit first, then by kind: text
//                              (above), number (decimal, finite, bounds),
//                              integer (exactly [+-]?[0-9]+ within i64,
//                              bounds), boolean ("true"/"false" exactly),
//                              multi-select (always refused)
//   validate_selection_count   minItems, maxItems
// Bounds are inclusive, minimum before maximum. Numbers in messages are
// written in plain decimal with the fewest digits that read back (5, 0.25,
// 1000000000000000000000), never with an exponent.
//
// Patterns come from the agent and run over the user's text, so they are
// compiled with RE2 (linear time, no back-references or look-around: a
// pattern RE2 refuses gets "invalid elicitation regex pattern: {RE2's
// error}" here and declines the form when it arrives).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"

namespace tarsk::acp {

using base::json::JsonBox;

inline constexpr std::size_t kClientSafetyLimit = 16384;

struct EnumChoice {
  std::string const_value;
  std::string title;
  std::optional<std::string> description;
  bool operator==(const EnumChoice&) const = default;
};

enum class StringFormat { Email, Uri, Date, DateTime };

struct ElicitationProperty {
  enum class Kind { Text, Number, Integer, Boolean, MultiSelect, Other };
  enum class Items { Untitled, Titled, Other };

  Kind kind = Kind::Other;
  std::string type;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<JsonBox> meta;
  // The property as the agent sent it.
  JsonBox json;

  // Text.
  std::optional<std::uint32_t> min_length;
  std::optional<std::uint32_t> max_length;
  std::optional<std::string> pattern;
  std::optional<StringFormat> format;
  std::optional<std::vector<std::string>> enum_values;
  std::optional<std::vector<EnumChoice>> one_of;
  std::optional<std::string> text_default;
  // Number.
  std::optional<double> number_minimum;
  std::optional<double> number_maximum;
  std::optional<double> number_default;
  // Integer.
  std::optional<std::int64_t> integer_minimum;
  std::optional<std::int64_t> integer_maximum;
  std::optional<std::int64_t> integer_default;
  // Boolean.
  std::optional<bool> boolean_default;
  // Multi-select.
  std::optional<std::uint64_t> min_items;
  std::optional<std::uint64_t> max_items;
  Items items = Items::Other;
  std::vector<std::string> item_values;  // untitled
  std::vector<EnumChoice> item_choices;  // titled
  std::optional<std::vector<std::string>> list_default;
};

// Reads a property (`id` only names it in the error).
std::expected<ElicitationProperty, std::string> read_elicitation_property(
    std::string_view id, const base::json::Json& value);

struct ElicitationValue {
  std::variant<std::string, std::int64_t, double, bool, std::vector<std::string>> value;
  bool operator==(const ElicitationValue&) const = default;
};
base::json::Json elicitation_value_json(const ElicitationValue& value);

std::expected<void, std::string> validate_text_answer(const ElicitationProperty& property,
                                                      std::string_view text);
std::expected<ElicitationValue, std::string> parse_elicitation_answer(
    const ElicitationProperty& property, std::string_view text);
std::expected<ElicitationValue, std::string> validate_selection_count(
    const ElicitationProperty& property, std::vector<std::string> values);

// Plain decimal, shortest round trip, no exponent ("5", "0.25").
std::string plain_number_text(double value);

// Whether the pattern compiles with RE2; its error otherwise.
std::expected<void, std::string> compile_elicitation_pattern(std::string_view pattern);

// Unicode scalar values of a UTF-8 text (bytes that are not continuation
// bytes).
std::size_t scalar_count(std::string_view text);

}  // namespace tarsk::acp
