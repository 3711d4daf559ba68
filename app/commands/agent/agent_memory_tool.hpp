#pragma once

// The memory tool of an agent run, `tarsk_memory`: the retrieval engine's
// read-only memory tool over the namespaces bound to the run, as an engine
// tool. Read-only and safe to run beside other calls. A failure of the
// memory engine (an unknown action, an item outside the bound namespaces)
// reaches the model as an error-flagged text, never as a failed call.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cadrel-kit/types/tool.hpp"
#include "core/db.hpp"
#include "core/types/chat.hpp"

namespace tarsk::app {

class AgentMemoryTool final : public cadrel::Tool {
 public:
  AgentMemoryTool(std::vector<std::string> namespace_ids, std::string description,
                  nlohmann::ordered_json schema, core::DbPool db);

  std::string_view name() const override;  // "tarsk_memory"
  std::string_view description() const override { return description_; }
  // The stored schema read as a tool schema; the empty object schema when it
  // does not read.
  cadrel::ToolInputSchema input_schema() const override;
  cadrel::Json input_schema_value() const override;
  bool is_read_only(const cadrel::Json&) const override { return true; }
  bool is_concurrency_safe(const cadrel::Json&) const override { return true; }
  cadrel::ToolOutcome call(const cadrel::Json& input,
                           const cadrel::ToolContext& context) const override;

  const std::vector<std::string>& namespace_ids() const { return namespace_ids_; }

 private:
  std::vector<std::string> namespace_ids_;
  std::string description_;
  cadrel::JsonBox schema_;
  core::DbPool db_;
};

// From the memory tool definition: its description ("Read bound memory
// notebooks" without one) and its parameter schema (the empty object schema
// without one).
std::shared_ptr<AgentMemoryTool> build_memory_tool(std::vector<std::string> namespace_ids,
                                                   core::DbPool db,
                                                   const core::ChatTool& definition);

}  // namespace tarsk::app
