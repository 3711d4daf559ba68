/*
 * Reranks vector search hits with a provider's model and runs a whole retrieval. The retrieval
 * itself is done by core::retrieve_context, which gets the query embedder and the reranker as
 * callbacks, so provider access stays on this side. One stop token is handed to every stage.
 */
#include "app/commands/knowledge/retrieval.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/result.hpp"

namespace tarsk::app {

core::Result<std::vector<core::VectorSearchHit>> rerank_documents(
    const core::DbPool& db, const core::MasterKey& master_key,
    const providers::ProviderRegistry& registry, std::string_view reference, std::string_view query,
    const std::vector<core::VectorSearchHit>& hits, std::uint64_t top_k, std::stop_token stop) {
  // Returns before the reference is parsed, so with no hits even a malformed reference gives no
  // error.
  if (hits.empty()) return std::vector<core::VectorSearchHit>{};
  // Keeps the request between 1 and the number of hits: with 5 hits, a top_k of 0 asks for 1, 3
  // for 3 and 20 for 5.
  const std::uint64_t top_n =
      std::min<std::uint64_t>(hits.size(), std::max<std::uint64_t>(top_k, 1));
  auto [provider_id, model_id] = TRY(parse_embedding_provider(reference));
  auto [ctx, provider] = TRY(resolve_model_provider_access(db, master_key, provider_id));
  ctx.stop = std::move(stop);
  const std::string_view type_key = provider.provider_type.as_str();
  const providers::ProviderAdapter* adapter = registry.get(type_key);
  if (adapter == nullptr) {
    return std::unexpected(
        core::CoreError::provider(fmt::format("Unsupported provider type: {}", type_key)));
  }
  providers::RerankRequest request;
  request.model = std::move(model_id);
  request.query = std::string(query);
  // Sent in the order of hits, so that each result's index leads back to its hit.
  for (const auto& hit : hits) request.documents.push_back(hit.content);
  request.top_n = static_cast<std::uint32_t>(top_n);
  const providers::RerankResponse response = TRY(adapter->rerank(ctx, std::move(request)));
  std::vector<core::RerankScore> scores;
  scores.reserve(response.results.size());
  for (const auto& result : response.results)
    scores.push_back({result.index, static_cast<float>(result.relevance_score)});
  return core::order_reranked_hits(hits, std::move(scores), top_k);
}

core::ResultReranker make_result_reranker(const core::DbPool& db, const core::MasterKey& master_key,
                                          const providers::ProviderRegistry& registry,
                                          std::stop_token stop) {
  // The database, key and registry are captured by reference and must outlive the returned
  // function; the stop token is copied.
  return [&db, &master_key, &registry, stop](std::string_view reference, std::string_view query,
                                             const std::vector<core::VectorSearchHit>& hits,
                                             std::uint64_t top_k) {
    return rerank_documents(db, master_key, registry, reference, query, hits, top_k, stop);
  };
}

core::RetrievalContext run_retrieval(const core::DbPool& db, const core::MasterKey& master_key,
                                     EmbeddingServices services,
                                     const core::RetrievalRequest& request, std::stop_token stop) {
  return core::retrieve_context(db, request, make_query_embedder(db, master_key, services, stop),
                                make_result_reranker(db, master_key, services.registry, stop),
                                stop);
}

}  // namespace tarsk::app
