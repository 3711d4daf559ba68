#pragma once

// Memory: namespaces (notebooks), their items, the always-on note and the
// namespaces' vector indexes.
//
//   list_memory_namespaces {}                     -> [MemoryNamespace] by sortOrder
//   create_memory_namespace {input}               -> MemoryNamespace
//   update_memory_namespace {id, input}           -> MemoryNamespace (only the columns changed)
//   delete_memory_namespace {id}                  -> null (its items go by the cascade)
//   reorder_memory_namespaces {namespaceIds}      -> null; "tarsk-memory-l1" places the note
//   list_memory_items {namespaceId}               -> [MemoryItem], newest first
//   add_memory_item {input}                       -> MemoryItem, "skipped" or "indexing"
//   update_memory_item {namespaceId, id, input}   -> MemoryItem
//   delete_memory_item {namespaceId, id}          -> null
//   get_memory_l1 {}                              -> MemoryL1
//   save_memory_l1 {input}                        -> MemoryL1 (size, row, then revision checked)
//   clear_memory_index {namespaceId}              -> null; items "pending"
//   rebuild_memory_index {namespaceId}            -> null; items re-embedded one by one, then
//                                                    memory-rebuild-complete {"namespaceId"}
//   reindex_memory_item {namespaceId, itemId}     -> null; the item re-embedded
//
// Item jobs announce each outcome with memory-item-indexed {"itemId",
// "success", "status", "error"} ("isRebuild": true from a rebuild), and log
// failures under `tarsk_lib::commands::memory`.

#include <nlohmann/json_fwd.hpp>

#include <string_view>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "core/repo/memory/memory_repo.hpp"

namespace tarsk::app {

inline constexpr std::string_view kMemoryItemIndexedEvent = "memory-item-indexed";
inline constexpr std::string_view kMemoryRebuildCompleteEvent = "memory-rebuild-complete";
inline constexpr std::string_view kMemoryL1PseudoId = "tarsk-memory-l1";
inline constexpr std::size_t kMemoryL1MaxBytes = 5000;

std::vector<CommandSpec> memory_commands();

nlohmann::ordered_json memory_namespace_to_json(const core::MemoryNamespace& ns);
nlohmann::ordered_json memory_item_to_json(const core::MemoryItem& item);
nlohmann::ordered_json memory_l1_to_json(const core::MemoryL1Record& note);

}  // namespace tarsk::app
