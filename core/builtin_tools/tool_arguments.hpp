#pragma once

// How the built-in tools read their arguments: anything but an object counts
// as no arguments, and a member of the wrong kind counts as absent, so the
// tool's default applies.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tarsk::core::builtin_tools {

using Json = base::json::Json;

// The member when it is a JSON string.
std::optional<std::string> text_argument(const Json& arguments, std::string_view name);

// The member when it is a plain non-negative integer within 64 bits: 2.5,
// 3.0, 1e3, -5 and "300" are all absent.
std::optional<std::uint64_t> integer_argument(const Json& arguments, std::string_view name);

// At most `limit` bytes of the text, cut back to a character boundary and
// then to the last line feed inside it (the line feed itself dropped), with
// "\n\n... (truncated, showing first {kept} of {total} characters)"
// appended; both numbers are byte counts. A text that fits is returned as
// it is.
std::string truncate_fetched_text(std::string_view text, std::uint64_t limit);

}  // namespace tarsk::core::builtin_tools
