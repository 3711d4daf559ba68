/*
 * Shared building blocks for reading and writing record members. The lenient readers and
 * optional_value return a ReadResult without ever putting an error in it, which gives them the
 * same shape as the strict readers and lets a record table take either. The put_optional overloads
 * do the reverse and leave out members without a value.
 */
#include "acp-client/schema/fields.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace tarsk::acp::schema {

ReadResult<std::optional<std::string>> lenient_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

ReadResult<std::optional<JsonBox>> lenient_object(const Json& value) {
  if (value.is_object()) return JsonBox(json::read_any(value));
  return std::nullopt;
}

// The kind is tested first because `get<bool>` throws on any other kind.
ReadResult<bool> lenient_bool(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// The error of read_i64 is dropped, so a number it refuses counts as absent too.
ReadResult<std::optional<std::int64_t>> lenient_i64(const Json& value) {
  auto read = json::read_i64(value);
  if (!read) return std::nullopt;
  return *read;
}

// Only null is absent; `false`, `0` and `""` are kept as values.
ReadResult<std::optional<JsonBox>> optional_value(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return JsonBox(json::read_any(value));
}

ReadResult<std::optional<JsonBox>> strict_meta(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  return JsonBox(json::read_any(value));
}

ReadResult<std::string> text_member(const Json& value) { return json::read_string(value); }

// Returns the position in `names`, so a caller must keep that list in step with whatever it
// selects by index: "boolean" in {"select", "boolean"} gives 1. The checks run from the outside
// in: object, tag present, tag is text, tag known.
ReadResult<std::size_t> read_tag(const Json& value, std::string_view tag, std::string_view name,
                                 std::span<const std::string_view> names) {
  if (!value.is_object())
    return std::unexpected(
        json::invalid_type(value, "internally tagged enum " + std::string(name)));
  auto found = value.find(std::string(tag));
  if (found == value.end()) return std::unexpected(json::missing_field(tag));
  if (!found->is_string()) return std::unexpected(json::invalid_type(*found, "a string"));
  const auto& text = found->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  return std::unexpected(json::unknown_variant(text, names));
}

// An empty string is still a value and is written; a key already in the object is overwritten.
void put_optional(Json& object, std::string_view key, const std::optional<std::string>& value) {
  if (value) object[std::string(key)] = *value;
}

void put_optional(Json& object, std::string_view key, const std::optional<JsonBox>& value) {
  if (value) object[std::string(key)] = value->get();
}

void put_optional(Json& object, std::string_view key, const std::optional<std::int64_t>& value) {
  if (value) object[std::string(key)] = *value;
}

}  // namespace tarsk::acp::schema
