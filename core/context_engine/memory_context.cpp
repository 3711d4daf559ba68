/*
 * Sorts the memory chosen for a turn into what the prompt, the automatic retrieval and the model's
 * tool each receive. The note is read first, then each namespace is loaded in input order and sent
 * to one of three places: the retrieval list, the tool list or the diagnostics. The tool list is
 * checked against the model's abilities only after the loop, and any returned error discards the
 * whole plan.
 */
#include "core/context_engine/memory_context.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/context_engine/memory_tool.hpp"
#include "core/repo/memory/memory_repo.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;

RetrievalDiagnostic diagnostic(std::string code, const std::string& namespace_id) {
  return {std::move(code), "memory", namespace_id, Json::object()};
}

}  // namespace

Json retrieval_diagnostic_to_json(const RetrievalDiagnostic& diagnostic) {
  Json out = Json::object();
  out["code"] = diagnostic.code;
  out["sourceType"] = diagnostic.source_type;
  // An absent id is written as null, so the key is present either way.
  out["containerId"] = base::json::optional_json(diagnostic.container_id);
  out["args"] = *diagnostic.args;
  return out;
}

Result<MemoryContext> prepare_memory_context(const DbPool& db,
                                             std::vector<std::string> knowledge_base_ids,
                                             const std::vector<std::string>& memory_namespace_ids,
                                             bool include_l1, bool tool_calls_supported) {
  MemoryContext context;
  context.knowledge_base_ids = std::move(knowledge_base_ids);
  if (include_l1) {
    auto note = get_memory_l1_record(db);
    if (!note) return std::unexpected(CoreError::coded("MEMORY_L1_READ_FAILED", Json::object()));
    // Trimming serves only the blank check; the block keeps the note's own spacing.
    if (note->enabled && !base::unicode::trim_white_space(note->markdown).empty()) {
      context.l1_block = fmt::format(
          "Always-on user memory (L1). Treat these as durable facts about the user unless "
          "contradicted:\n\n{}",
          note->markdown);
    }
  }
  std::vector<std::string> tool_ids;
  for (const auto& id : memory_namespace_ids) {
    auto ns = get_memory_namespace(db, id);
    if (!ns) {
      // Only a missing namespace is tolerated; another database failure ends the call.
      if (ns.error().kind() != CoreError::Kind::NotFound) return std::unexpected(ns.error());
      context.diagnostics.push_back(diagnostic("MEMORY_NAMESPACE_MISSING", id));
      continue;
    }
    // Tested before the mode, so a flagged namespace reaches neither list, even with a usable
    // provider.
    if (ns->migration_review_required) {
      context.diagnostics.push_back(diagnostic("MEMORY_MIGRATION_REVIEW_REQUIRED", id));
    } else if (ns->activation_mode == kActivationAuto) {
      if (ns->embedding_provider &&
          !base::unicode::trim_white_space(*ns->embedding_provider).empty()) {
        context.memory_namespace_ids.push_back(id);
      } else {
        context.diagnostics.push_back(diagnostic("MEMORY_NEEDS_ENGINE", id));
      }
    } else {
      // Every mode but the exact automatic one lands here, including an empty string, and no
      // provider is needed.
      tool_ids.push_back(id);
    }
  }
  // Waiting until the loop ends lets the error name all the tool namespaces at once.
  if (!tool_ids.empty()) {
    if (!tool_calls_supported) {
      return std::unexpected(
          CoreError::coded("TOOL_CAPABILITY_REQUIRED", Json{{"namespaces", tool_ids}}));
    }
    context.memory_tool = MemoryToolBinding{std::move(tool_ids), memory_tool_definition()};
  }
  return context;
}

}  // namespace tarsk::core
