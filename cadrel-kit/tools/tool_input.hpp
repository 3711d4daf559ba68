#pragma once

// Lenient reading of a tool call's input, as every built-in tool does it: a
// field counts only when the input is a JSON object and the field holds the
// JSON type asked for; anything else reads as absent. And the building
// blocks of the tools' input schemas.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cadrel-kit/types/tool.hpp"
#include "cadrel-kit/types/tool_input_schema.hpp"

namespace cadrel {

std::optional<std::string> input_string(const Json& input, std::string_view key);
// Only the JSON values true and false.
std::optional<bool> input_bool(const Json& input, std::string_view key);
// A non-negative integer written without decimal point or exponent.
std::optional<std::uint64_t> input_count(const Json& input, std::string_view key);

// {"type": type, "description": description}
Json schema_property(std::string_view type, std::string_view description);

// An object schema with these properties (in order), the required names and
// additionalProperties false.
ToolInputSchema object_input_schema(
    std::initializer_list<std::pair<std::string_view, Json>> properties,
    std::initializer_list<std::string_view> required);

// The lines of a text: split at "\n", a "\r" before it dropped, no empty
// line after a final "\n" (so "" has none and "\n" one empty line).
std::vector<std::string_view> text_lines(std::string_view text);

// Every occurrence of a non-empty `from` (left to right, not overlapping)
// replaced by `to`; only the first when `all` is false.
std::string replace_text(std::string_view text, std::string_view from, std::string_view to,
                         bool all = true);

}  // namespace cadrel
