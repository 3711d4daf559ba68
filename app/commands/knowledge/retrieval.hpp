#pragma once

// Retrieval as chat and agent turns run it: the engine of
// core/retrieval/rag.hpp with the query embedder bound to the embedding
// router and the reranker bound to the provider adapters.
//
//   std::stop_source stop;  // requested by the turn's cancel or its 60 s limit
//   auto ctx = run_retrieval(state.db, state.master_key, {registry, builtin},
//                            {kb_ids, memory_ids, user_text, 5}, stop.get_token());
//
// A stop request abandons the embedding or rerank exchange in flight and
// searches no further source; the caller then drops the result.

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "app/commands/knowledge/embedding_router.hpp"
#include "core/retrieval/rag.hpp"

namespace tarsk::app {

// Reranks hits with "providerId::modelId" (used exactly as stored): none
// for no hits (no call); otherwise the adapter's `rerank` with the hits'
// contents and top_n = min(hits, max(top_k, 1)), its scores applied by
// `core::order_reranked_hits`. Errors: the reference's format, the
// provider's access, "Unsupported provider type: {type}", the adapter's.
core::Result<std::vector<core::VectorSearchHit>> rerank_documents(
    const core::DbPool& db, const core::MasterKey& master_key,
    const providers::ProviderRegistry& registry, std::string_view reference, std::string_view query,
    const std::vector<core::VectorSearchHit>& hits, std::uint64_t top_k, std::stop_token stop = {});

// `rerank_documents` as the engine's reranker. The database, key and
// registry must outlive it.
core::ResultReranker make_result_reranker(const core::DbPool& db, const core::MasterKey& master_key,
                                          const providers::ProviderRegistry& registry,
                                          std::stop_token stop = {});

core::RetrievalContext run_retrieval(const core::DbPool& db, const core::MasterKey& master_key,
                                     EmbeddingServices services,
                                     const core::RetrievalRequest& request,
                                     std::stop_token stop = {});

}  // namespace tarsk::app
