#pragma once

#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One tool that a server listed when it was last asked.
struct ToolDescriptorRow {
  std::string id;
  std::string server_id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> input_schema_json;  // JSON Schema object
};

template <>
struct entity::EntityDef<ToolDescriptorRow> {
  static constexpr std::string_view table = "tool_descriptors";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns = std::tuple{
      column("id", &ToolDescriptorRow::id), column("server_id", &ToolDescriptorRow::server_id),
      column("name", &ToolDescriptorRow::name),
      column("description", &ToolDescriptorRow::description),
      column("input_schema_json", &ToolDescriptorRow::input_schema_json)};
};

}  // namespace tarsk::core
