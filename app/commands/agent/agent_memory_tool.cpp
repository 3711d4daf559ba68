/*
 * Lets an agent run query its memory notebooks through the engine's tool interface.
 * build_memory_tool turns a chat tool definition into a tool object that holds the namespaces, the
 * schema and the database pool, so a call needs nothing from outside but its input. That input
 * goes to the memory engine together with the stored namespaces.
 */
#include "app/commands/agent/agent_memory_tool.hpp"

#include <nlohmann/json.hpp>

#include "core/context_engine/memory_tool.hpp"

namespace tarsk::app {

AgentMemoryTool::AgentMemoryTool(std::vector<std::string> namespace_ids, std::string description,
                                 nlohmann::ordered_json schema, core::DbPool db)
    : namespace_ids_(std::move(namespace_ids)),
      description_(std::move(description)),
      schema_(std::move(schema)),
      db_(std::move(db)) {}

std::string_view AgentMemoryTool::name() const { return core::kMemoryToolName; }

cadrel::ToolInputSchema AgentMemoryTool::input_schema() const {
  auto read = cadrel::schema_value_to_input_schema(schema_.get());
  return read ? std::move(*read) : cadrel::empty_object_schema();
}

// Returned as stored, even where input_schema falls back to the empty object schema, so the two
// can differ.
cadrel::Json AgentMemoryTool::input_schema_value() const { return schema_.get(); }

cadrel::ToolOutcome AgentMemoryTool::call(const cadrel::Json& input,
                                          const cadrel::ToolContext& context) const {
  // The abort is looked at once, before the query. execute_memory_tool is given no stop token, so
  // a later stop does not interrupt it.
  if (context.abort.stop_requested()) return std::unexpected(cadrel::ToolError::aborted());
  auto answer = core::execute_memory_tool(input, db_, namespace_ids_);
  if (!answer) return cadrel::ToolResult::error(answer.error().display());
  return cadrel::ToolResult::text(std::move(*answer));
}

std::shared_ptr<AgentMemoryTool> build_memory_tool(std::vector<std::string> namespace_ids,
                                                   core::DbPool db,
                                                   const core::ChatTool& definition) {
  std::string description = definition.function.description.value_or("Read bound memory notebooks");
  nlohmann::ordered_json schema = definition.function.parameters
                                      ? definition.function.parameters->get()
                                      : cadrel::empty_object_schema_json();
  return std::make_shared<AgentMemoryTool>(std::move(namespace_ids), std::move(description),
                                           std::move(schema), std::move(db));
}

}  // namespace tarsk::app
