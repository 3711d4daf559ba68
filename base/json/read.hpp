#pragma once

// Typed readers of JSON values with the exact error texts of error.hpp. Each
// reader accepts exactly the JSON kinds named and says what it takes after
// "expected ":
//   text "a string", boolean "a boolean", u8/u16/u32/u64 and i32/i64 by their
//   names, f32/f64 by their names, choice "string or map", list "a sequence",
//   map "a map", record "struct Name".
// Integer kinds take only integers (14.0 is a floating-point number and a
// type error, 256 for a u8 and -1 for any unsigned kind are value errors);
// the float kinds take every number. The `_or_null` / optional forms map
// null to no value and read anything else as the plain kind.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/error.hpp"

namespace tarsk::base::json {

// A callable borrowed for the length of one call: the callbacks of the
// sequence and record readers, which neither copy nor keep them. Holds no
// more than a pointer to the callable and one to a function calling it, so
// passing a lambda allocates nothing and a call costs one indirect jump.
template <typename Signature>
class CallableRef;

template <typename R, typename... Args>
class CallableRef<R(Args...)> {
 public:
  CallableRef() = default;

  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, CallableRef> &&
           std::is_invocable_r_v<R, F&, Args...>)
      CallableRef(F&& callable)  // implicit, as std::function's
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object),
                             std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }
  explicit operator bool() const { return call_ != nullptr; }

 private:
  void* object_ = nullptr;
  R (*call_)(void*, Args...) = nullptr;
};

bool is_null(const Json& value);

ReadResult<std::string> read_string(const Json& value);
ReadResult<bool> read_bool(const Json& value);
ReadResult<std::uint8_t> read_u8(const Json& value);
ReadResult<std::uint16_t> read_u16(const Json& value);
ReadResult<std::uint32_t> read_u32(const Json& value);
ReadResult<std::uint64_t> read_u64(const Json& value);
ReadResult<std::int32_t> read_i32(const Json& value);
ReadResult<std::int64_t> read_i64(const Json& value);
// Any number, converted to the nearest 32-bit float (sign kept). A number
// beyond the float range is an invalid value, never an infinity.
ReadResult<float> read_f32(const Json& value);
ReadResult<double> read_f64(const Json& value);
// An array of strings, in order, repeats kept.
ReadResult<std::vector<std::string>> read_string_list(const Json& value);
// An object whose every value is a boolean; a key met twice keeps the last value.
ReadResult<std::map<std::string, bool>> read_flag_map(const Json& value);
// Any value, copied with repeated object keys merged at every depth: the
// member keeps the place of its first occurrence and the value of its last.
Json read_any(const Json& value);

// `read` for everything but null, which gives no value.
template <typename Read>
auto read_or_null(const Json& value, Read&& read)
    -> ReadResult<std::optional<typename std::invoke_result_t<Read, const Json&>::value_type>> {
  if (is_null(value)) return std::nullopt;
  auto result = std::forward<Read>(read)(value);
  if (!result) return std::unexpected(std::move(result).error());
  return std::optional(std::move(*result));
}

// Stores what `read` gives for `value` in `out`, or passes the error on: the
// step of a record's member reader ("case 2: return assign(m.name, v,
// read_string);").
template <typename T, typename Read>
ReadResult<void> assign(T& out, const Json& value, Read&& read) {
  auto result = std::forward<Read>(read)(value);
  if (!result) return std::unexpected(std::move(result).error());
  out = std::move(*result);
  return {};
}

// `read` as a reader of its own that takes null as no value, for the member
// readers: "case 9: return assign(p.proxy_config, v, or_null(read_proxy));".
template <typename Read>
auto or_null(Read read) {
  return [read = std::move(read)](const Json& value) { return read_or_null(value, read); };
}

inline auto read_optional_string(const Json& v) { return read_or_null(v, read_string); }
inline auto read_optional_bool(const Json& v) { return read_or_null(v, read_bool); }
inline auto read_optional_u8(const Json& v) { return read_or_null(v, read_u8); }
inline auto read_optional_u16(const Json& v) { return read_or_null(v, read_u16); }
inline auto read_optional_u32(const Json& v) { return read_or_null(v, read_u32); }
inline auto read_optional_u64(const Json& v) { return read_or_null(v, read_u64); }
inline auto read_optional_i32(const Json& v) { return read_or_null(v, read_i32); }
inline auto read_optional_i64(const Json& v) { return read_or_null(v, read_i64); }
inline auto read_optional_f32(const Json& v) { return read_or_null(v, read_f32); }
inline auto read_optional_f64(const Json& v) { return read_or_null(v, read_f64); }
inline auto read_optional_string_list(const Json& v) { return read_or_null(v, read_string_list); }

// A unit enumeration written as its name: a string equal byte for byte to
// one of `names`, or an object with exactly one member whose key is such a
// name and whose value is null. Gives the index of the name.
//   "Standard"           -> unknown variant `Standard`, expected one of …
//   {"standard": 1}      -> invalid type: integer `1`, expected unit
//   {} or two members    -> invalid value: map, expected map with a single key
//   5                    -> invalid type: integer `5`, expected string or map
ReadResult<std::size_t> read_choice(const Json& value, std::span<const std::string_view> names);

// read_choice for an enumeration whose values are 0, 1, 2, … in the order of
// `names`.
template <typename Enum, std::size_t N>
ReadResult<Enum> read_enum(const Json& value, const std::array<std::string_view, N>& names) {
  auto index = read_choice(value, names);
  if (!index) return std::unexpected(std::move(index).error());
  return static_cast<Enum>(*index);
}

// An array whose elements are handed to `element` in order; the first error
// ends the read. Anything but an array: invalid type, expected "a sequence".
ReadResult<void> read_sequence(const Json& value,
                               CallableRef<ReadResult<void>(const Json&)> element);

// An array whose elements are read with `read`, in order, into a vector; the
// first element that fails fails the list. Anything but an array: invalid
// type, expected "a sequence".
template <typename Read>
auto read_list(const Json& value, Read&& read)
    -> ReadResult<std::vector<typename std::invoke_result_t<Read, const Json&>::value_type>> {
  std::vector<typename std::invoke_result_t<Read, const Json&>::value_type> items;
  auto done = read_sequence(value, [&](const Json& element) -> ReadResult<void> {
    auto item = read(element);
    if (!item) return std::unexpected(std::move(item).error());
    items.push_back(std::move(*item));
    return {};
  });
  if (!done) return std::unexpected(std::move(done).error());
  return items;
}

// A record member as the record reader matches it.
struct Field {
  std::string_view name;
  // Absent members are reported ("missing field") when required; the others
  // keep whatever value the record gave them before the read.
  bool required = false;
  // A second spelling that counts as the same member; a repeat under either
  // spelling is a duplicate reported under `name`.
  std::string_view alias = {};
};

struct RecordShape {
  // The record's name, as in "invalid type: null, expected struct Model".
  std::string_view name;
  std::span<const Field> fields;
  // Whether the array form is accepted: elements are the fields in
  // declaration order. Fewer elements leave the rest absent (a required one
  // is "invalid length i, expected struct Name with N elements"); more than
  // there are fields is "invalid length n, expected fewer elements in array",
  // reported after the fields read.
  bool positional = true;
  // When set, gives the index of the field a member name stands for, or
  // fields.size() for none, in place of the search by name and alias (a
  // record with many fields matches through a sorted or hashed table).
  std::size_t (*match)(std::string_view name) = nullptr;
  // In the array form, fewer elements than this are refused before any is
  // read ("invalid length n, expected struct Name with N elements"): for
  // records whose members may be absent from an object but not left out of
  // an array.
  std::size_t min_elements = 0;
  // What the record is called in the array form's length messages: "struct"
  // or, for one variant of a tagged enumeration, "struct variant".
  std::string_view kind = "struct";
  // In the array form, more elements than fields is "invalid length n,
  // expected N elements in sequence" (a variant's fields, or a record read
  // as a plain sequence) rather than "fewer elements in array".
  bool sequence_length = false;
};

// Reads a record. An object's members are matched by exact name (or alias);
// unknown members are skipped with their values unexamined, or, when
// `unknown` is given, handed to it in order (a repeat included) with their
// keys; a member met a second time is refused before its value is examined;
// each known member's value goes to `member(field_index, value)`, whose error
// ends the read, as does an error of `unknown`; after the last member, the
// first required field that never appeared, in declaration order, is
// reported. Any other kind of value is "invalid type: …, expected struct
// Name".
using MemberReader = CallableRef<ReadResult<void>(std::size_t field, const Json& value)>;
using UnknownMemberReader = CallableRef<ReadResult<void>(std::string_view key, const Json& value)>;
ReadResult<void> read_record(const Json& value, const RecordShape& shape, MemberReader member,
                             UnknownMemberReader unknown = {});

}  // namespace tarsk::base::json
