#pragma once

// The chunks of one document of a knowledge base, and the two searches.
//
//   list_knowledge_document_chunks {baseId, documentId} -> [ChunkRecord] by chunk index
//   add_knowledge_chunk {baseId, documentId, content}   -> the new chunk id, once stored;
//                                                          emits knowledge-chunk-added
//   update_knowledge_chunk {baseId, chunkId, content}   -> null (the vector stays)
//   delete_knowledge_chunk {baseId, chunkId}            -> null
//   reindex_knowledge_chunk {baseId, chunkId}           -> null at once; the new vector's
//                                                          outcome comes as
//                                                          knowledge-chunk-reindexed
//   search_knowledge_base {baseId, query, topK?}        -> [ChunkRecord] with the base's
//                                                          top-k, threshold and rerank
//   search_memory {namespaceId, query, topK?}           -> [ChunkRecord], nearest first
//
// A ChunkRecord is {"id", "document_id", "chunk_index", "content", "score",
// "rerankScore" (only when reranked), "has_embedding"}; `score` is the
// vector distance in searches and 0.0 in listings.

#include <nlohmann/json_fwd.hpp>

#include <string_view>
#include <vector>

#include "app/commands/knowledge/index_document_job.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "core/retrieval/vector_store.hpp"

namespace tarsk::app {

inline constexpr std::string_view kKnowledgeChunkAddedEvent = "knowledge-chunk-added";
inline constexpr std::string_view kKnowledgeChunkReindexedEvent = "knowledge-chunk-reindexed";
inline constexpr std::string_view kNoEmbeddingProvider = "No embedding provider configured";

std::vector<CommandSpec> knowledge_chunk_commands();

// The shared handles a knowledge job holds: state, adapters, the on-device
// runner and the event sink.
ArgResult<IndexJobServices> knowledge_job_services(CommandContext& ctx);

nlohmann::ordered_json chunk_record_to_json(const core::VectorSearchHit& chunk);

}  // namespace tarsk::app
