/*
 * Reads the properties of an elicitation schema and checks a user's answers against them.
 * read_elicitation_property turns one JSON schema into an ElicitationProperty, whose kind then
 * decides how parse_elicitation_answer reads the typed text. Text goes on to validate_text_answer,
 * numbers and integers are parsed and compared with their bounds, and multi-select answers come in
 * through validate_selection_count instead. Errors are returned as message text, and the first
 * failed check ends the work. No state is shared between calls.
 */
#include "acp-client/runtime/answer_validation.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/json/read.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/url_parse.hpp"

namespace tarsk::acp {
namespace {

using base::json::Json;
using Kind = ElicitationProperty::Kind;

// The pointer refers into the given object and is valid only as long as that lives. A member that
// is present but null gives a pointer to a null value, not nullptr.
const Json* property_member(const Json& object, std::string_view key) {
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

// A value of the wrong type counts as absent, which suits titles and descriptions; constraints go
// through property_constraint, which reports such a value.
std::optional<std::string> property_text(const Json& object, std::string_view key) {
  const Json* value = property_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A property_constraint: absent or null gives none; anything else must read.
template <typename T, typename Read>
std::expected<std::optional<T>, std::string> property_constraint(const Json& object,
                                                                 std::string_view key, Read read) {
  const Json* value = property_member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto read_value = read(*value);
  // The key is put in front of the reader's message, so that the text names the constraint that
  // failed.
  if (!read_value) return std::unexpected(fmt::format("`{}`: {}", key, read_value.error().message));
  return std::optional<T>(std::move(*read_value));
}

// `const` and `title` are required strings, while a `description` of the wrong type is dropped
// without an error.
std::expected<EnumChoice, std::string> read_enum_choice(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("an enum option must be an object"));
  const Json* constant = property_member(value, "const");
  const Json* title = property_member(value, "title");
  if (constant == nullptr || !constant->is_string()) {
    return std::unexpected(std::string("an enum option needs a string `const`"));
  }
  if (title == nullptr || !title->is_string()) {
    return std::unexpected(std::string("an enum option needs a string `title`"));
  }
  return EnumChoice{constant->get<std::string>(), title->get<std::string>(),
                    property_text(value, "description")};
}

// One bad option fails the whole list. An empty array is accepted and gives an empty list, which
// validate_text_answer treats as allowing no answer at all.
std::expected<std::vector<EnumChoice>, std::string> read_enum_choices(const Json& value) {
  if (!value.is_array()) return std::unexpected(std::string("expected a sequence of enum options"));
  std::vector<EnumChoice> out;
  for (const auto& element : value) {
    auto choice = read_enum_choice(element);
    if (!choice) return std::unexpected(std::move(choice).error());
    out.push_back(std::move(*choice));
  }
  return out;
}

using PropertyStep = std::expected<void, std::string>;

// Writes the target only when the member reads well; an absent or null member sets it to none.
template <typename T, typename Read>
PropertyStep take_constraint(std::optional<T>& out, const Json& object, std::string_view key,
                             Read read) {
  auto value = property_constraint<T>(object, key, read);
  if (!value) return std::unexpected(std::move(value).error());
  out = std::move(*value);
  return {};
}

// Reads the constraints in a fixed order and stops at the first that fails, so only one problem is
// reported at a time.
PropertyStep read_text_fields(ElicitationProperty& p, const Json& json) {
  if (auto s = take_constraint(p.min_length, json, "minLength", base::json::read_u32); !s) return s;
  if (auto s = take_constraint(p.max_length, json, "maxLength", base::json::read_u32); !s) return s;
  if (auto s = take_constraint(p.pattern, json, "pattern", base::json::read_string); !s) return s;
  std::optional<std::string> format;
  if (auto s = take_constraint(format, json, "format", base::json::read_string); !s) return s;
  if (format) {
    if (*format == "email") {
      p.format = StringFormat::Email;
    } else if (*format == "uri") {
      p.format = StringFormat::Uri;
    } else if (*format == "date") {
      p.format = StringFormat::Date;
    } else if (*format == "date-time") {
      p.format = StringFormat::DateTime;
    } else {
      // An unknown format fails the property as a whole and is not ignored, so an answer is never
      // accepted with its format unchecked.
      return std::unexpected(fmt::format(
          "`format`: unknown variant `{}`, expected one of `email`, `uri`, `date`, `date-time`",
          *format));
    }
  }
  if (auto s = take_constraint(p.enum_values, json, "enum", base::json::read_string_list); !s)
    return s;
  if (const Json* one_of = property_member(json, "oneOf");
      one_of != nullptr && !one_of->is_null()) {
    auto choices = read_enum_choices(*one_of);
    if (!choices) return std::unexpected("`oneOf`: " + choices.error());
    p.one_of = std::move(*choices);
  }
  // The default is taken as it stands and is not compared with the constraints read above.
  p.text_default = property_text(json, "default");
  return {};
}

// Sorts the item schema into plain strings, titled options or Other. Missing or unfamiliar items
// are no error and become Other; a recognised form with broken contents is one.
PropertyStep read_items(ElicitationProperty& p, const Json& json) {
  const Json* items = property_member(json, "items");
  if (items == nullptr || !items->is_object()) {
    p.items = ElicitationProperty::Items::Other;
    return {};
  }
  // `type` is looked at before `anyOf`: when it is present, `anyOf` is not read, and a type other
  // than "string" gives Other.
  if (const Json* type = property_member(*items, "type")) {
    if (type->is_string() && type->get<std::string>() == "string") {
      const Json* values = property_member(*items, "enum");
      if (values == nullptr) return std::unexpected(std::string("`items`: missing field `enum`"));
      auto list = base::json::read_string_list(*values);
      if (!list) return std::unexpected("`items`: `enum`: " + list.error().message);
      p.items = ElicitationProperty::Items::Untitled;
      p.item_values = std::move(*list);
    } else {
      p.items = ElicitationProperty::Items::Other;
    }
    return {};
  }
  if (const Json* any_of = property_member(*items, "anyOf")) {
    auto choices = read_enum_choices(*any_of);
    if (!choices) return std::unexpected("`items`: `anyOf`: " + choices.error());
    p.items = ElicitationProperty::Items::Titled;
    p.item_choices = std::move(*choices);
    return {};
  }
  p.items = ElicitationProperty::Items::Other;
  return {};
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts an optional sign and decimal digits only, so "+7" and "007" both give 7, while "7.0", "
// 7" and a sign alone give none.
std::optional<std::int64_t> parse_integer_text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // from_chars would stop quietly at the first other character; this check refuses the text before
  // that.
  for (char c : digits)
    if (!is_ascii_digit(c)) return std::nullopt;
  // Magnitudes up to 2^63 so that the least i64 reads too.
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // A magnitude too large even for 64 unsigned bits ends here.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kLimit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kLimit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative side reaches one further than the positive: -9223372036854775808 has the
  // magnitude kLimit + 1.
  if (magnitude > kLimit + 1) return std::nullopt;
  // Returned directly, since this magnitude does not fit the signed type and could not be negated
  // from there.
  if (magnitude == kLimit + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

// A decimal number as text: an optional sign, digits with an optional
// fraction and exponent, or the words for infinity and not-a-number.
std::optional<double> parse_number_text(std::string_view text) {
  std::string_view body = text;
  // from_chars does not take a leading plus, so it is removed here. A second sign is refused at
  // once, or "+-5" would read as -5.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) return std::nullopt;
  }
  // The bracket is refused because from_chars would accept a not-a-number form with text in
  // brackets.
  if (body.empty() || body.find('(') != std::string_view::npos) return std::nullopt;
  for (char c : body) {
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F)
      return std::nullopt;
  }
  double value = 0;
  auto [end, error] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Everything must be used up: "12abc" stops after two characters and is refused.
  if (end != body.data() + body.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Beyond the doubles: the nearest is an infinity or zero; a zero is a
    // number, an overflow is not finite.
    const bool huge = body.find_first_of("eE") == std::string_view::npos ||
                      body.substr(body.find_first_of("eE") + 1).find('-') == std::string_view::npos;
    const bool negative = body.front() == '-';
    if (huge)
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    return negative ? -0.0 : 0.0;
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

// A plausibility check, not the full address grammar: exactly one @ with something before it, no
// white space, and a dot inside the domain.
bool valid_email(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  // White space is looked for by code point, so Unicode spaces count as well. Bytes that do not
  // decode are stepped over and do not make the address fail here.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = base::unicode::decode_utf8(text, pos);
    if (decoded.valid() && base::unicode::is_white_space(decoded.code_point)) return false;
    pos += decoded.length;
  }
  const std::string_view domain = text.substr(at + 1);
  // Keeps the subtraction below from wrapping round and the substr from starting past the end.
  if (domain.size() < 3) return false;
  return domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}

bool valid_date(std::string_view text) {
  // YYYY-MM-DD, month and day of one or two digits.
  auto digits = [&](std::size_t& pos, std::size_t min, std::size_t max, int& out) {
    std::size_t n = 0;
    out = 0;
    while (pos < text.size() && is_ascii_digit(text[pos]) && n < max) {
      out = out * 10 + (text[pos] - '0');
      ++pos;
      ++n;
    }
    return n >= min;
  };
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0;
  // The bounds check has to come before text[pos++], which both reads the separator and steps over
  // it.
  if (!digits(pos, 4, 4, year) || pos >= text.size() || text[pos++] != '-') return false;
  if (!digits(pos, 1, 2, month) || pos >= text.size() || text[pos++] != '-') return false;
  if (!digits(pos, 1, 2, day) || pos != text.size()) return false;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // The calendar decides the rest, leap years included: 2024-2-29 is valid, 2023-02-29 and
  // 2024-13-01 are not.
  return date.ok();
}

std::string integer_message_text(std::int64_t value) { return std::to_string(value); }

}  // namespace

// Counts the bytes that start a character and skips UTF-8 continuation bytes, so "é" counts as 1
// although it takes two bytes. The length limits are compared with this count, not with the byte
// size.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

// Writes the shortest digits that read back to the same value, without an exponent: 5.0 gives "5"
// and 1e21 a 1 with 21 zeros.
std::string plain_number_text(double value) {
  // The largest double has 309 digits before the point, and tiny ones need somewhat more after it,
  // so 400 bytes hold them.
  char buffer[400];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

// Only tests whether the pattern compiles; the result is thrown away and validate_text_answer
// compiles it again. Patterns follow RE2 syntax, which has no backreferences or lookaround.
std::expected<void, std::string> compile_elicitation_pattern(std::string_view pattern) {
  RE2::Options options;
  // The failure is returned to the caller, so RE2 need not also write it to its own log.
  options.set_log_errors(false);
  RE2 compiled(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!compiled.ok()) return std::unexpected(compiled.error());
  return {};
}

// Fails for a value that is not an object or for a malformed constraint. A missing or unknown type
// is not a failure: it gives the kind Other, which parse_elicitation_answer refuses later.
std::expected<ElicitationProperty, std::string> read_elicitation_property(std::string_view id,
                                                                          const Json& value) {
  const auto failed = [&](std::string_view error) {
    return std::unexpected(fmt::format("elicitation property `{}` is invalid: {}", id, error));
  };
  if (!value.is_object()) return failed("expected a map");
  ElicitationProperty p;
  // The schema is kept whole, so members not read here remain available.
  p.json = value;
  p.type = property_text(value, "type").value_or("");
  p.title = property_text(value, "title");
  p.description = property_text(value, "description");
  if (const Json* meta = property_member(value, "_meta"); meta != nullptr && meta->is_object())
    p.meta = *meta;
  const Json* fallback = property_member(value, "default");
  // Starts out as a success, so kinds without constraints, such as boolean, pass the check at the
  // end.
  PropertyStep step;
  if (p.type == "string") {
    p.kind = Kind::Text;
    step = read_text_fields(p, value);
  } else if (p.type == "number") {
    p.kind = Kind::Number;
    // The assignment in the condition keeps the first error: the maximum is read only when the
    // minimum went well.
    if (step = take_constraint(p.number_minimum, value, "minimum", base::json::read_f64); step) {
      step = take_constraint(p.number_maximum, value, "maximum", base::json::read_f64);
    }
    if (fallback != nullptr && fallback->is_number()) p.number_default = fallback->get<double>();
  } else if (p.type == "integer") {
    p.kind = Kind::Integer;
    if (step = take_constraint(p.integer_minimum, value, "minimum", base::json::read_i64); step) {
      step = take_constraint(p.integer_maximum, value, "maximum", base::json::read_i64);
    }
    if (fallback != nullptr) {
      // A default that does not read as a 64-bit integer is left out and does not fail the
      // property. Defaults of the other kinds are treated in the same way.
      if (auto number = base::json::read_i64(*fallback)) p.integer_default = *number;
    }
  } else if (p.type == "boolean") {
    p.kind = Kind::Boolean;
    if (fallback != nullptr && fallback->is_boolean()) p.boolean_default = fallback->get<bool>();
  } else if (p.type == "array") {
    p.kind = Kind::MultiSelect;
    if (step = take_constraint(p.min_items, value, "minItems", base::json::read_u64); step) {
      if (step = take_constraint(p.max_items, value, "maxItems", base::json::read_u64); step)
        step = read_items(p, value);
    }
    if (fallback != nullptr && fallback->is_array()) {
      std::vector<std::string> list;
      // Entries that are not strings are dropped, so ["a", 1, "b"] gives the default a, b.
      for (const auto& item : *fallback)
        if (item.is_string()) list.push_back(item.get<std::string>());
      p.list_default = std::move(list);
    }
  } else {
    p.kind = Kind::Other;
  }
  if (!step) return failed(step.error());
  return p;
}

// The stored alternative sets the JSON type: a number answer stays a floating-point value even
// when it is whole, while an integer answer stays an integer.
Json elicitation_value_json(const ElicitationValue& value) {
  return std::visit([](const auto& v) { return Json(v); }, value.value);
}

// Checks run from cheap to costly: size, length, options, pattern, format. Bounds are inclusive,
// so a text of exactly the minimum or maximum length passes.
std::expected<void, std::string> validate_text_answer(const ElicitationProperty& property,
                                                      std::string_view text) {
  const std::size_t n = scalar_count(text);
  // Comes before everything else, so that oversized text never reaches the pattern or the format
  // parsers.
  if (n > kClientSafetyLimit) {
    return std::unexpected(std::string("elicitation string exceeds the client safety limit"));
  }
  if (property.min_length && n < *property.min_length) {
    return std::unexpected(
        fmt::format("string is shorter than minimum length {}", *property.min_length));
  }
  if (property.max_length && n > *property.max_length) {
    return std::unexpected(
        fmt::format("string is longer than maximum length {}", *property.max_length));
  }
  // Holds views into the property's own strings, which outlive this call. When both `oneOf` and
  // `enum` were given, only `oneOf` counts.
  std::optional<std::vector<std::string_view>> allowed;
  if (property.one_of) {
    allowed.emplace();
    for (const auto& choice : *property.one_of) allowed->push_back(choice.const_value);
  } else if (property.enum_values) {
    allowed.emplace(property.enum_values->begin(), property.enum_values->end());
  }
  // The comparison is exact, including case, and is made with the `const` value, not with the
  // title.
  if (allowed && std::find(allowed->begin(), allowed->end(), text) == allowed->end()) {
    return std::unexpected(std::string("value is not one of the elicitation enum options"));
  }
  if (property.pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 compiled(*property.pattern, options);
    // A bad pattern is reported here as an error of the answer, because reading the property does
    // not compile it.
    if (!compiled.ok()) {
      return std::unexpected(
          fmt::format("invalid elicitation regex pattern: {}", compiled.error()));
    }
    // Matches anywhere in the text: the pattern "ab" accepts "cab". A schema that means the whole
    // text has to anchor its pattern.
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), compiled)) {
      return std::unexpected(std::string("value does not match the elicitation pattern"));
    }
  }
  if (property.format) {
    switch (*property.format) {
      case StringFormat::Email:
        if (!valid_email(text))
          return std::unexpected(std::string("value is not a valid email address"));
        break;
      case StringFormat::Uri:
        if (!core::parse_url_or_reason(std::string(text))) {
          return std::unexpected(std::string("value is not a valid absolute URI"));
        }
        break;
      case StringFormat::Date:
        if (!valid_date(text)) return std::unexpected(std::string("value is not a valid ISO date"));
        break;
      case StringFormat::DateTime:
        if (!base::time::parse_rfc3339(text)) {
          return std::unexpected(std::string("value is not a valid RFC 3339 date-time"));
        }
        break;
    }
  }
  return {};
}

// Turns typed text into a value of the property's kind. The text is not trimmed, so " 5" is no
// number; an empty text is accepted only for the text kind, and there only if the constraints
// allow it.
std::expected<ElicitationValue, std::string> parse_elicitation_answer(
    const ElicitationProperty& property, std::string_view text) {
  // Applies to every kind, before any parsing; validate_text_answer repeats it because it can also
  // be called directly.
  if (scalar_count(text) > kClientSafetyLimit) {
    return std::unexpected(std::string("elicitation value exceeds the client safety limit"));
  }
  switch (property.kind) {
    case Kind::Text: {
      if (auto valid = validate_text_answer(property, text); !valid)
        return std::unexpected(valid.error());
      return ElicitationValue{std::string(text)};
    }
    case Kind::Number: {
      auto number = parse_number_text(text);
      if (!number) return std::unexpected(std::string("elicitation value is not a number"));
      // "inf" and "nan" read as numbers and "1e999" comes back as infinity, so this test is
      // needed. It must precede the bounds, since comparisons with not-a-number are false and
      // would let it through.
      if (!std::isfinite(*number))
        return std::unexpected(std::string("elicitation number must be finite"));
      if (property.number_minimum && *number < *property.number_minimum) {
        return std::unexpected(
            fmt::format("number is below minimum {}", plain_number_text(*property.number_minimum)));
      }
      if (property.number_maximum && *number > *property.number_maximum) {
        return std::unexpected(
            fmt::format("number is above maximum {}", plain_number_text(*property.number_maximum)));
      }
      return ElicitationValue{*number};
    }
    case Kind::Integer: {
      // The text must itself be an integer: "3.0" and "3e0" are refused even though their value is
      // whole.
      auto number = parse_integer_text(text);
      if (!number) return std::unexpected(std::string("elicitation value is not an integer"));
      if (property.integer_minimum && *number < *property.integer_minimum) {
        return std::unexpected(fmt::format("integer is below minimum {}",
                                           integer_message_text(*property.integer_minimum)));
      }
      if (property.integer_maximum && *number > *property.integer_maximum) {
        return std::unexpected(fmt::format("integer is above maximum {}",
                                           integer_message_text(*property.integer_maximum)));
      }
      return ElicitationValue{*number};
    }
    case Kind::Boolean:
      // Only these two lower-case words count; "True" or "1" is refused.
      if (text == "true") return ElicitationValue{true};
      if (text == "false") return ElicitationValue{false};
      return std::unexpected(std::string("elicitation value is not a boolean"));
    // A single text cannot carry several choices; such answers go through
    // validate_selection_count.
    case Kind::MultiSelect:
      return std::unexpected(std::string("multi-select elicitation requires option selections"));
    case Kind::Other:
      break;
  }
  return std::unexpected(std::string("unsupported elicitation property schema"));
}

// Looks only at the number of values, with both bounds inclusive. Repeated values count each time,
// so {"a", "a"} meets a minimum of 2, and the values are not compared with the property's options
// here.
std::expected<ElicitationValue, std::string> validate_selection_count(
    const ElicitationProperty& property, std::vector<std::string> values) {
  const std::uint64_t count = values.size();
  if (property.min_items && count < *property.min_items) {
    return std::unexpected(
        fmt::format("too few elicitation selections; minimum is {}", *property.min_items));
  }
  if (property.max_items && count > *property.max_items) {
    return std::unexpected(
        fmt::format("too many elicitation selections; maximum is {}", *property.max_items));
  }
  return ElicitationValue{std::move(values)};
}

}  // namespace tarsk::acp
