#pragma once

// JSON values as the code base holds them: `Json` (nlohmann's ordered_json,
// members kept in the order written), a boxed value for records whose
// headers see only the forward declaration, the compact and indented text
// forms, and the form in which a 32-bit float is stored and shown.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tarsk::base::json {

using Json = nlohmann::ordered_json;

// A JSON value with value semantics (deep copy, deep comparison) that can be
// a member of a record declared with only <nlohmann/json_fwd.hpp>. Holds null
// when default-constructed or moved from.
class JsonBox {
 public:
  JsonBox();
  JsonBox(const Json& value);
  JsonBox(Json&& value);
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  ~JsonBox();

  const Json& get() const;
  Json& get();
  const Json& operator*() const { return get(); }
  Json& operator*() { return get(); }
  const Json* operator->() const { return &get(); }
  Json* operator->() { return &get(); }

  friend bool operator==(const JsonBox& a, const JsonBox& b);

 private:
  std::unique_ptr<Json> value_;  // null stands for the JSON null
};

// An optional member as a record writes it: the value, or null when there is
// none. The file that calls it includes <nlohmann/json.hpp>; the defaulted
// second parameter only keeps this header free of it.
template <typename T, typename J = Json>
J optional_json(const std::optional<T>& value) {
  return value ? J(*value) : J();
}

// The compact text of a value (no blanks, members in their order). Text that
// is not valid UTF-8 is written with U+FFFD in place of the bad bytes rather
// than failing.
std::string compact(const Json& value);

// The compact text, or the writer's message when a text is not valid UTF-8
// ("invalid UTF-8 byte at index 4: 0xFF"), for records that must refuse such
// text rather than store it altered.
std::expected<std::string, std::string> compact_strict(const Json& value);

// The indented text of a value: every member and element on a line of its
// own, `indent` spaces per level of nesting, ": " between a key and its
// value, an empty array or object as "[]" or "{}", and no newline after the
// last bracket. Bad UTF-8 is replaced with U+FFFD as in `compact`.
std::string pretty(const Json& value, unsigned indent = 2);

// The beginning of that indented text, at most `max_bytes` long (cut at a
// character boundary); writing stops there. Indenting can make a deeply
// nested value's text some hundred times longer than the value's own.
std::string pretty_at_most(const Json& value, std::size_t max_bytes, unsigned indent = 2);

// The shortest decimal text that reads back as the same 32-bit float:
// 0.7f gives "0.7" (not 0.699999988079071), 1.0f gives "1".
std::string f32_text(float value);

// Appends a member to `object` (an object) without looking its key up, a
// repeated key becoming a second member, and gives the member's value.
// An object's members sit in a vector whose keys are const, so a growing
// vector copies each member, its whole value included, where it could not
// move it: every growth of a request's top-level object would copy the
// conversation's messages again. Here the members move to the larger
// vector and only their keys are copied.
Json& append_member(Json& object, std::string key, Json value);

// Makes room for `count` members in `object` (an object) before they are
// set, so that setting them copies none of those set before (see
// append_member). Builders of requests whose messages come before other
// members call it first.
void reserve_members(Json& object, std::size_t count);

// The double of that shortest text: 0.7f gives 0.7. Values that are not
// finite pass through unchanged.
double f32_as_double(float value);

// The JSON value under which a 32-bit float is stored: the double of its
// shortest text, so that the written JSON shows 0.7 and 1.0. A value that is
// not finite has no JSON number and becomes null.
Json f32_json(float value);
// f32_json of the value, or null when there is none.
Json optional_f32_json(const std::optional<float>& value);

}  // namespace tarsk::base::json
