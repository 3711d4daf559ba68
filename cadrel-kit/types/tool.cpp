#include "cadrel-kit/types/tool.hpp"

#include <nlohmann/json.hpp>

#include "cadrel-kit/types/tool_input_schema.hpp"

namespace cadrel {

ToolResult ToolResult::text(std::string text) {
  return ToolResult{.content = {ToolResultText{std::move(text)}}, .is_error = false};
}

ToolResult ToolResult::error(std::string text) {
  return ToolResult{.content = {ToolResultText{std::move(text)}}, .is_error = true};
}

std::string ToolError::display() const {
  switch (kind_) {
    case Kind::ExecutionFailed:
      return "Tool execution failed: " + detail_;
    case Kind::InvalidInput:
      return "Invalid input: " + detail_;
    case Kind::PermissionDenied:
      return "Permission denied: " + detail_;
    case Kind::Io:
      return "IO error: " + detail_;
    case Kind::Serialization:
      return "Serialization error: " + detail_;
    case Kind::Aborted:
      return "Tool aborted";
  }
  return detail_;
}

bool Tool::is_read_only(const Json&) const { return false; }
bool Tool::is_concurrency_safe(const Json&) const { return false; }

std::shared_ptr<Tool> find_tool_by_name(const ToolMap& tools, std::string_view name) {
  auto it = tools.find(name);
  return it == tools.end() ? nullptr : it->second;
}

void register_tool(ToolMap& tools, std::shared_ptr<Tool> tool) {
  std::string name(tool->name());
  tools.insert_or_assign(std::move(name), std::move(tool));
}

Json empty_object_schema_json() { return tool_input_schema_to_json(empty_object_schema()); }

}  // namespace cadrel
