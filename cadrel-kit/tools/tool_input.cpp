#include "cadrel-kit/tools/tool_input.hpp"

#include <nlohmann/json.hpp>

#include "cadrel-kit/utils/utf8_lossy.hpp"

namespace cadrel {

namespace {

const Json* field(const Json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> input_string(const Json& input, std::string_view key) {
  const Json* value = field(input, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> input_bool(const Json& input, std::string_view key) {
  const Json* value = field(input, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::uint64_t> input_count(const Json& input, std::string_view key) {
  const Json* value = field(input, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

Json schema_property(std::string_view type, std::string_view description) {
  Json property = Json::object();
  property["type"] = type;
  property["description"] = description;
  return property;
}

ToolInputSchema object_schema(std::initializer_list<std::pair<std::string_view, Json>> properties,
                              std::initializer_list<std::string_view> required) {
  ToolInputSchema schema;
  schema.type = "object";
  for (const auto& [name, property] : properties) schema.properties.emplace_back(name, property);
  for (auto name : required) schema.required.emplace_back(name);
  schema.additionalProperties = false;
  return schema;
}

std::string lossy_path_text(std::string_view path) { return utf8_lossy(path); }

}  // namespace cadrel
