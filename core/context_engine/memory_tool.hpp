#pragma once

// The read-only memory tool `tarsk_memory` offered to a model over the
// memory namespaces bound to a turn in tool-only mode: browse the items,
// search them by text, read one whole. Nothing can be written through it.
//
//   auto answer = execute_memory_tool(arguments, db, bound_namespace_ids);
//   // compact JSON for the model, or a CoreError whose display text becomes
//   // the failed tool result
//
// Arguments are an object {"action", "query"?, "item_id"?, "offset"?,
// "limit"?} (other keys ignored) or an array of exactly those five values.
// Answers: browse and search {"offset", "total", "items": [{"id", "title",
// "preview", "namespace"(, "match": "text")}]}, read {"id", "title",
// "content", "updatedAt"}. A preview is the first 160 characters of the
// content and "…" when it is longer; `limit` is 20 by default, raised to 1
// and capped at 50. Search compares NFKC, lower-cased texts.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/chat.hpp"

namespace tarsk::core {

inline constexpr std::string_view kMemoryToolName = "tarsk_memory";

// {type "function", name `tarsk_memory`, its description, its schema}.
ChatTool memory_tool_definition();

// Coded errors: "MEMORY_TOOL_INVALID_ACTION" {"reason": "invalid_arguments"
// | "query_required" | "item_id_required"} or {"action"}, and
// "MEMORY_TOOL_ITEM_NOT_FOUND" {"itemId"}; a bound namespace that cannot be
// loaded and database failures come back unchanged.
Result<std::string> execute_memory_tool(const nlohmann::ordered_json& arguments, const DbPool& db,
                                        const std::vector<std::string>& namespace_ids);

// The preview of an item's content: at most 160 Unicode scalar values, then "…".
std::string memory_preview(std::string_view content);

}  // namespace tarsk::core
