#pragma once

// Member readers and writers shared by the protocol's records.
//
// The published records read their optional members leniently: a member of
// the wrong kind counts as absent (or takes its default) instead of failing
// the record; only required members fail it. Kept JSON values (`_meta`,
// annotations, raw tool input) are copied with repeated keys merged (first
// place, last value), as a JSON map would hold them.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"

namespace tarsk::acp::schema {

namespace json = base::json;
using json::Json;
using json::JsonBox;
using json::ReadResult;

// Text, else absent.
ReadResult<std::optional<std::string>> lenient_string(const Json& value);
// An object, else absent.
ReadResult<std::optional<JsonBox>> lenient_object(const Json& value);
// A boolean, else false.
ReadResult<bool> lenient_bool(const Json& value);
// A signed 64-bit integer, else absent.
ReadResult<std::optional<std::int64_t>> lenient_i64(const Json& value);
// Any value but null.
ReadResult<std::optional<JsonBox>> optional_value(const Json& value);
// A strict `_meta`: null (absent) or an object; anything else fails.
ReadResult<std::optional<JsonBox>> strict_meta(const Json& value);
// The text of a required member: a string, else "invalid type: …, expected a string".
ReadResult<std::string> text_member(const Json& value);

// The tag of an internally tagged record: its member `tag` as text, one of
// `names` (else "unknown variant `x`, expected one of …"); "missing field
// `tag`" when absent; "invalid type: …, expected internally tagged enum
// {name}" for a value that is not an object.
ReadResult<std::size_t> read_tag(const Json& value, std::string_view tag, std::string_view name,
                                 std::span<const std::string_view> names);

// Writers: a member only when it has a value.
void put_optional(Json& object, std::string_view key, const std::optional<std::string>& value);
void put_optional(Json& object, std::string_view key, const std::optional<JsonBox>& value);
void put_optional(Json& object, std::string_view key, const std::optional<std::int64_t>& value);

}  // namespace tarsk::acp::schema
