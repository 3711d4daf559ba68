#pragma once

// The knowledge base and document commands.
//
//   list_knowledge_bases {}                        -> [KnowledgeBase] by sortOrder, then name
//   create_knowledge_base {input}                  -> KnowledgeBase
//   update_knowledge_base {id, input}              -> KnowledgeBase
//   delete_knowledge_base {id}                     -> null (documents go by the cascade)
//   reorder_knowledge_bases {baseIds}              -> null
//   add_knowledge_document {baseId, title, sourcePath, mimeType}
//                                                  -> KnowledgeDocument ("pending"); starts
//                                                     index_document_job when the base has an
//                                                     embedding provider
//   list_knowledge_documents {baseId}              -> [KnowledgeDocument] by title
//   delete_knowledge_document {baseId, id}         -> null (its chunks go first)
//
// The base commands store settings as sent, without checks, and start no job.

#include <nlohmann/json_fwd.hpp>

#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "core/repo/knowledge/knowledge_repo.hpp"

namespace tarsk::app {

std::vector<CommandSpec> knowledge_commands();

// The interface's records: all 18 (or 9) keys always present, in order.
nlohmann::ordered_json knowledge_base_to_json(const core::KnowledgeBase& kb);
nlohmann::ordered_json knowledge_document_to_json(const core::KnowledgeDocument& doc);

}  // namespace tarsk::app
