/*
 * Builds message texts from values and names, keeping no state between calls. The functions that
 * take a Json value first turn it into words with `describe`, which relies on `float_text` for
 * doubles and `quote_text` for strings, and then share the functions that take the found part as
 * text. That way the wording of each kind of message stands in one place.
 */
#include "base/json/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/unicode.hpp"

namespace tarsk::base::json {

namespace {

std::string with_backticks(std::span<const std::string_view> names, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string float_text(double value) {
  // NaN and the infinities leave first, since the code below needs digits and an exponent to work
  // on.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The sign comes from the sign bit, so -0.0 gives "-0.0"; the digits are then taken from the
  // absolute value.
  std::string out = std::signbit(value) ? "-" : "";
  // Shortest round-trip digits and decimal exponent, from the scientific form
  // "d.ddde±XX".
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                 std::chars_format::scientific);
  if (ec != std::errc()) return out + "0.0";
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e_pos = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e_pos + 1);
  // from_chars does not accept a leading '+', which to_chars writes for exponents of zero and
  // above.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // value = digits × 10^k; the decimal point sits after `point` digits.
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are "12345" and the exponent is 3, so k is -1 and `point` is 4.
  const int k = exponent - (length - 1);
  const int point = exponent + 1;
  // Whole numbers of up to 16 digits: 14.0 has digits "14" and k 0, and 1e15 gets 15 zeros
  // appended. 1e16 has `point` 17 and falls through to the exponent form.
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // k is negative here, so there are more digits than `point` and at least one follows the
    // decimal point.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.00001 has `point` -4, which puts four zeros before its digit; 1e-6 has -5 and takes the
    // exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    // `point - 1` is the scientific exponent again: 1e16 prints as "1e16", without ".0".
    out += fmt::format("e{}", point - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const unicode::Decoded decoded = unicode::decode_utf8(text, pos);
    // The step is the length the decoder reports, which has to be at least one or the loop would
    // not end.
    pos += decoded.length;
    const char32_t cp = decoded.code_point;
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        // Covers the remaining ASCII controls, DEL and the range 0x80 to 0x9F; from 0xA0 on,
        // characters are copied as they are.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          unicode::append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
      return "string " + quote_text(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  // Reached only by a type value outside the enumerators above.
  return "null";
}

ReadError missing_field(std::string_view field) {
  return {fmt::format("missing field `{}`", field)};
}

ReadError duplicate_field(std::string_view field) {
  return {fmt::format("duplicate field `{}`", field)};
}

ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  switch (expected.size()) {
    case 0:
      return {fmt::format("unknown variant `{}`, there are no variants", variant)};
    case 1:
    // One name has no separator to show, so it shares the wording for two.
    case 2:
      return {fmt::format("unknown variant `{}`, expected {}", variant,
                          with_backticks(expected, " or "))};
    default:
      return {fmt::format("unknown variant `{}`, expected one of {}", variant,
                          with_backticks(expected, ", "))};
  }
}

ReadError invalid_type(const Json& found, std::string_view expected) {
  return invalid_type_found(describe(found), expected);
}

ReadError invalid_value(const Json& found, std::string_view expected) {
  return invalid_value_found(describe(found), expected);
}

ReadError invalid_type_found(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected)};
}

ReadError invalid_value_found(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

}  // namespace tarsk::base::json
