#pragma once

// The parameter schema of an engine tool: a small JSON-Schema-shaped record
// that the model clients send as the tool's parameters.
//
// Written as {"type":…,"properties":{…},"required":[…],"additionalProperties":…}
// with "required" left out when empty and "additionalProperties" always
// present (null when unset). Properties are written in the order they were
// read or added; that order carries no meaning.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace cadrel {

struct ToolInputSchema {
  std::string type = "object";
  // One JSON Schema per parameter, kept exactly as given.
  std::vector<std::pair<std::string, tarsk::base::json::JsonBox>> properties;
  std::vector<std::string> required;
  std::optional<bool> additionalProperties;
  bool operator==(const ToolInputSchema&) const = default;
};

// Never fails.
tarsk::base::json::Json tool_input_schema_to_json(const ToolInputSchema& schema);

// Reads an outside schema: an object with a string "type"; "properties" an
// object (values taken as they are), "required" an array of strings,
// "additionalProperties" a boolean or null (unset), each optional; other
// keys are dropped. A repeated key, a null "properties" or "required", or a
// schema object under "additionalProperties" fails the read. Callers that
// offer a tool anyway fall back to `empty_object_schema`.
tarsk::base::json::ReadResult<ToolInputSchema> schema_value_to_input_schema(
    const tarsk::base::json::Json& value);

// {"type":"object","properties":{},"additionalProperties":false}: the schema
// of a tool without parameters.
ToolInputSchema empty_object_schema();

}  // namespace cadrel
