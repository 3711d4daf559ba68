#pragma once

// What the user's long-term memory adds to one chat turn or agent run: the
// always-on note as a prompt block, the namespaces that take part in
// automatic retrieval, the memory tool over the tool-only namespaces, and a
// diagnostic for every namespace that cannot take part.
//
//   auto memory = TRY(prepare_memory_context(db, kb_ids, ns_ids, true, model_calls_tools));
//   if (memory.l1_block) messages.insert(system_message(*memory.l1_block));
//   run_retrieval(..., {memory.knowledge_base_ids, memory.memory_namespace_ids, text, 5});
//   if (memory.memory_tool) tools.push_back(memory.memory_tool->definition);

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/chat.hpp"

namespace tarsk::core {

// A source left out of the turn: "MEMORY_NAMESPACE_MISSING",
// "MEMORY_MIGRATION_REVIEW_REQUIRED" or "MEMORY_NEEDS_ENGINE".
struct RetrievalDiagnostic {
  std::string code;
  std::string source_type;  // "memory"
  std::optional<std::string> container_id;
  base::json::JsonBox args;  // an empty object
};

// The interface's keys: "code", "sourceType", "containerId", "args".
nlohmann::ordered_json retrieval_diagnostic_to_json(const RetrievalDiagnostic& diagnostic);

struct MemoryToolBinding {
  std::vector<std::string> namespace_ids;
  ChatTool definition;
};

struct MemoryContext {
  std::vector<std::string> memory_namespace_ids;  // automatic retrieval, input order
  std::vector<std::string> knowledge_base_ids;    // as given
  std::vector<RetrievalDiagnostic> diagnostics;
  std::optional<std::string> l1_block;
  std::optional<MemoryToolBinding> memory_tool;
};

// Fails with "MEMORY_L1_READ_FAILED" {} when the note cannot be read, with
// "TOOL_CAPABILITY_REQUIRED" {"namespaces": [...]} when tool-only namespaces
// meet a model without tool calls, or with a database failure while loading
// a namespace. A namespace that no longer exists is a diagnostic.
Result<MemoryContext> prepare_memory_context(const DbPool& db,
                                             std::vector<std::string> knowledge_base_ids,
                                             const std::vector<std::string>& memory_namespace_ids,
                                             bool include_l1, bool tool_calls_supported);

}  // namespace tarsk::core
