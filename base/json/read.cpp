/*
 * Turns parsed JSON values into typed results, or into errors that say what was found and what was
 * expected. Two range-checked integer readers serve the fixed-width ones, which only supply bounds
 * and narrow the result. The sequence and record readers walk a container and hand its values to
 * borrowed callbacks, stopping at the first error. When a ReadTrace is active they report the
 * position that failed while the error returns, so inner containers report before outer ones. The
 * text readers at the end parse first and then run a reader on the result.
 */
#include "base/json/read.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "base/json/locate.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/result.hpp"

namespace tarsk::base::json {

namespace {

ReadResult<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max,
                                        std::string_view expected) {
  // Unsigned has to be tested first: is_number_integer is also true for unsigned values, and
  // 18446744073709551615 fetched as a signed integer would come out as -1 and be refused.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(value, expected));
    return n;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // The sign is tested before the cast, since -1 cast to unsigned is 18446744073709551615, which
    // passes when max is the u64 limit.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return std::unexpected(invalid_value(value, expected));
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(value, expected));
}

// Expects min to be at most 0 and max at least 0: the unsigned branch does not look at min, and
// casts max to unsigned.
ReadResult<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                                     std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Compared as unsigned, before narrowing: 9223372036854775808 is refused for an i64 here,
    // where the cast below would have made it negative.
    if (n > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(value, expected));
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < min || n > max) return std::unexpected(invalid_value(value, expected));
    return n;
  }
  return std::unexpected(invalid_type(value, expected));
}

// Halfway between the largest float and the next power of two: from here on,
// rounding to nearest (ties to even) would give infinity.
constexpr double kFloatOverflow = 0x1.ffffffp127;

}  // namespace

// Out of line so that read_or_null, a template in the header, can test for null where Json is only
// forward declared.
bool is_null(const Json& value) { return value.is_null(); }

ReadResult<std::string> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

ReadResult<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

ReadResult<std::uint8_t> read_u8(const Json& value) {
  // The bound was checked at 64 bits, so the cast loses nothing: 255 passes, and 256 is an error
  // before it gets here.
  return static_cast<std::uint8_t>(TRY(read_unsigned(value, 0xFF, "u8")));
}

ReadResult<std::uint16_t> read_u16(const Json& value) {
  return static_cast<std::uint16_t>(TRY(read_unsigned(value, 0xFFFF, "u16")));
}

ReadResult<std::uint32_t> read_u32(const Json& value) {
  return static_cast<std::uint32_t>(TRY(read_unsigned(value, 0xFFFFFFFF, "u32")));
}

ReadResult<std::uint64_t> read_u64(const Json& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

ReadResult<std::int32_t> read_i32(const Json& value) {
  return static_cast<std::int32_t>(
      TRY(read_signed(value, std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int32_t>::max(), "i32")));
}

ReadResult<std::int64_t> read_i64(const Json& value) {
  return read_signed(value, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), "i64");
}

ReadResult<float> read_f32(const Json& value) {
  // Integers need no overflow check, as the largest u64, about 1.8e19, is far below the float
  // limit of about 3.4e38. Converting straight to float rounds once; going through double could
  // round twice.
  if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
  if (!value.is_number_float()) return std::unexpected(invalid_type(value, "f32"));
  // A number beyond the float range is refused rather than kept as an
  // infinity, which has no JSON form: it would be written back as null.
  const double number = value.get<double>();
  if (std::fabs(number) >= kFloatOverflow) return std::unexpected(invalid_value(value, "f32"));
  return static_cast<float>(number);
}

ReadResult<double> read_f64(const Json& value) {
  // Integers beyond 2^53 may lose their low digits: 9007199254740993 becomes 9007199254740992.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::unexpected(invalid_type(value, "f64"));
}

ReadResult<std::vector<std::string>> read_string_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const Json& element : value) texts.push_back(TRY(read_string(element)));
  return texts;
}

ReadResult<std::map<std::string, bool>> read_flag_map(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, bool> flags;
  for (const auto& [key, flag] : value.items()) flags[key] = TRY(read_bool(flag));
  return flags;
}

Json read_any(const Json& value) {
  if (value.is_array()) {
    Json copy = Json::array();
    auto& elements = copy.get_ref<Json::array_t&>();
    elements.reserve(value.size());
    // Elements are copied one by one because an object nested in the array may hold repeated keys
    // too.
    for (const Json& element : value) elements.push_back(read_any(element));
    return copy;
  }
  if (value.is_object()) {
    // Json's own operator[] looks the key up, so a repeat overwrites the
    // value in the place of the first occurrence.
    Json copy = Json::object();
    // For example, {"a": 1, "b": 2, "a": 3} becomes {"a": 3, "b": 2}.
    for (const auto& [key, member] : value.items()) copy[key] = read_any(member);
    return copy;
  }
  return value;
}

ReadResult<std::size_t> read_choice(const Json& value, std::span<const std::string_view> names) {
  const auto match = [&](const std::string& name) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(unknown_variant(name, names));
  };
  if (value.is_string()) return match(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Also guards the begin() below, which must not be dereferenced for an empty object.
    if (value.size() != 1) {
      return std::unexpected(invalid_value_found("map", "map with a single key"));
    }
    const auto& [key, unit] = *value.get_ref<const Json::object_t&>().begin();
    // The name is judged before its value, so an unknown name holding a number is reported as an
    // unknown variant, not as a wrong unit.
    const std::size_t index = TRY(match(key));
    if (!unit.is_null()) return std::unexpected(invalid_type(unit, "unit"));
    return index;
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

ReadResult<void> read_sequence(const Json& value,
                               CallableRef<ReadResult<void>(const Json&)> element) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  ReadTrace* const trace = ReadTrace::active();
  std::size_t ordinal = 0;
  for (const Json& item : value) {
    if (trace) trace->restart();
    if (auto read = element(item); !read) {
      // Runs after the element's own reader has reported: with nested sequences, a failure in the
      // second element of [[1], ["x"]] reports 0 from the inner list, then 1 from the outer.
      if (trace) trace->passed_through(ordinal);
      return read;
    }
    ++ordinal;
  }
  return {};
}

ReadResult<void> read_record(const Json& value, const RecordShape& shape, MemberReader member,
                             UnknownMemberReader unknown) {
  const auto& fields = shape.fields;
  ReadTrace* const trace = ReadTrace::active();
  if (trace) trace->restart();
  if (value.is_object()) {
    // Which fields appeared: a word of bits for the usual record, a vector
    // only past 64 fields, so that reading a small record allocates nothing.
    std::uint64_t seen_bits = 0;
    std::vector<bool> seen_many(fields.size() > 64 ? fields.size() : 0, false);
    // seen and mark must choose their storage by the same test. Bits 0 to 63 cover 64 fields;
    // shifting a 64-bit word by 64 or more is undefined.
    const auto seen = [&](std::size_t i) {
      return fields.size() > 64 ? bool(seen_many[i]) : ((seen_bits >> i) & 1) != 0;
    };
    const auto mark = [&](std::size_t i) {
      if (fields.size() > 64) {
        seen_many[i] = true;
      } else {
        seen_bits |= std::uint64_t{1} << i;
      }
    };
    // Counts members as written, unknown ones included, so it differs from the field index: in
    // {"x": 1, "id": true} a failing id is ordinal 1 even if it is field 0.
    std::size_t ordinal = 0;
    // key is set when the member's name is at fault rather than its value, as for a duplicate.
    const auto failed = [&](ReadResult<void> read, bool key = false) {
      if (trace) trace->passed_through(ordinal, key);
      return read;
    };
    for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
      const auto next = [&] { ++ordinal; };
      std::size_t index = 0;
      if (shape.match != nullptr) {
        // A shape with its own match must cover aliases itself, as the names and aliases in fields
        // are not compared then.
        index = shape.match(key);
      } else {
        // An empty alias means none; without that test a member with the empty key would match the
        // first field that has no alias.
        while (index < fields.size() && fields[index].name != key &&
               (fields[index].alias.empty() || fields[index].alias != key)) {
          ++index;
        }
      }
      if (index >= fields.size()) {
        if (unknown) {
          if (auto read = unknown(key, item); !read) return failed(std::move(read));
        }
        next();
        continue;
      }
      if (seen(index)) return failed(std::unexpected(duplicate_field(fields[index].name)), true);
      mark(index);
      if (trace) trace->restart();
      if (auto read = member(index, item); !read) return failed(std::move(read));
      next();
    }
    // Reached only once the members present have been read, so an error in one of them wins over a
    // missing field. No ordinal is reported, as no member stands for the absence.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen(i)) return std::unexpected(missing_field(fields[i].name));
    }
    return {};
  }
  if (value.is_array() && shape.positional) {
    const std::size_t count = value.size();
    const auto too_short = [&](std::size_t length) {
      return std::unexpected(invalid_length(
          length, fmt::format("{} {} with {} elements", shape.kind, shape.name, fields.size())));
    };
    if (count < shape.min_elements) return too_short(count);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < count) {
        if (auto read = member(i, value[i]); !read) {
          if (trace) trace->passed_through(i);
          return read;
        }
      } else if (fields[i].required) {
        // Gives the place of the first required field past the end, not the element count: for [1]
        // with field 1 optional and field 2 required, the length reported is 2.
        return too_short(i);
      }
    }
    // Surplus elements are checked last, so a bad value among the known fields is reported first.
    if (count > fields.size()) {
      if (shape.sequence_length)
        return std::unexpected(
            invalid_length(count, fmt::format("{} elements in sequence", fields.size())));
      return std::unexpected(invalid_length(count, "fewer elements in array"));
    }
    return {};
  }
  // Arrays end up here too when the shape is not positional.
  return std::unexpected(invalid_type(value, fmt::format("struct {}", shape.name)));
}

// The parsed value lives only until this returns, so read must copy out what it wants to keep.
ReadResult<void> read_text(std::string_view text, CallableRef<ReadResult<void>(const Json&)> read) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return read(*parsed);
}

// Differs from read_text only in the parser used; the same lifetime rule holds.
ReadResult<void> read_text_lenient(std::string_view text,
                                   CallableRef<ReadResult<void>(const Json&)> read) {
  auto parsed = parse_lenient(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return read(*parsed);
}

}  // namespace tarsk::base::json
