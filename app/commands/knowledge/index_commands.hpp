#pragma once

// A knowledge base's vectors as a whole, and one document's.
//
//   clear_knowledge_index {baseId}               -> null; vectors dropped, chunks kept,
//                                                   every document "pending"
//   rebuild_knowledge_index {baseId}             -> null before any embedding; every document
//                                                   "indexing", then re-embedded from its stored
//                                                   chunks one after another, each through the
//                                                   base's gate, each with
//                                                   knowledge-document-indexed; at the end
//                                                   knowledge-rebuild-complete {"baseId"}
//   rebuild_knowledge_document {baseId, documentId}
//                                                -> null; the document's stored chunks
//                                                   re-embedded through the base's gate
//
// knowledge-document-indexed from these jobs is {"documentId", "success"},
// with "error" only when `success` is false. Neither command reads a
// document's file again. Failures of the jobs are logged under
// `tarsk_lib::commands::knowledge`.

#include <string_view>
#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

inline constexpr std::string_view kKnowledgeRebuildCompleteEvent = "knowledge-rebuild-complete";

std::vector<CommandSpec> knowledge_index_commands();

}  // namespace tarsk::app
