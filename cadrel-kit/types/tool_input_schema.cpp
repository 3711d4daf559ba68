/*
 * Converts tool parameter schemas between the typed record and JSON. Reading goes through a table
 * of known keys, whose positions select the typed reader for each value, and a failure is passed
 * on as the result's error. Writing builds the object member by member in a fixed order.
 */
#include "cadrel-kit/types/tool_input_schema.hpp"

#include <nlohmann/json.hpp>

#include "base/json/read.hpp"

namespace cadrel {

namespace json = tarsk::base::json;
using json::Json;
using json::ReadResult;

namespace {

// The order here must match the case numbers in `schema_value_to_input_schema`. Only `type` is
// marked as required.
constexpr json::Field kSchemaFields[] = {
    {"type", true}, {"properties"}, {"required"}, {"additionalProperties"}};

ReadResult<std::vector<std::pair<std::string, json::JsonBox>>> read_properties(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::vector<std::pair<std::string, json::JsonBox>> properties;
  for (const auto& [key, schema] : value.items()) {
    // A parsed object can still hold a key twice, so each key is compared with those already
    // taken: {"a":{},"a":{}} fails at the second `a`.
    for (const auto& [seen, unused] : properties)
      if (seen == key) return std::unexpected(json::duplicate_field(key));
    properties.emplace_back(key, json::read_any(schema));
  }
  return properties;
}

}  // namespace

Json tool_input_schema_to_json(const ToolInputSchema& schema) {
  Json out = Json::object();
  out["type"] = schema.type;
  Json properties = Json::object();
  for (const auto& [name, value] : schema.properties) properties[name] = *value;
  out["properties"] = std::move(properties);
  if (!schema.required.empty()) out["required"] = schema.required;
  out["additionalProperties"] = json::optional_json(schema.additionalProperties);
  return out;
}

ReadResult<ToolInputSchema> schema_value_to_input_schema(const Json& value) {
  ToolInputSchema schema;
  auto done = json::read_record(
      value,
      json::RecordShape{.name = "ToolInputSchema", .fields = kSchemaFields, .positional = false},
      [&](std::size_t field, const Json& v) -> ReadResult<void> {
        switch (field) {
          case 0:
            return json::assign(schema.type, v, json::read_string);
          case 1:
            return json::assign(schema.properties, v, read_properties);
          case 2:
            return json::assign(schema.required, v, json::read_string_list);
          // Stands for index 3, so a fifth entry in the table would land here too unless it gets a
          // case of its own.
          default:
            return json::assign(schema.additionalProperties, v, json::read_optional_bool);
        }
      });
  if (!done) return std::unexpected(std::move(done).error());
  return schema;
}

ToolInputSchema empty_object_schema() {
  return ToolInputSchema{
      .type = "object", .properties = {}, .required = {}, .additionalProperties = false};
}

}  // namespace cadrel
