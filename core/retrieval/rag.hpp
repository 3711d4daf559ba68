#pragma once

// Retrieval for one chat or agent turn: which stored chunks of the turn's
// knowledge bases and memory namespaces answer the user's text.
//
// Sources are searched one after another, knowledge bases first, each in
// request order: the source's settings are read, the query is embedded with
// its embedding provider, its collection is searched, the hits are filtered
// by its threshold, optionally reranked, and cut to its top-k. Retrieval never
// fails as a whole: each source ends up in exactly one of `sources`,
// `errors` and `empty_results`.
//
// The engine knows nothing of provider adapters: the caller hands it the
// query embedder and the reranker (the application binds them to the
// embedding router and the rerank adapters).
//
//   RetrievalContext ctx = retrieve_context(db, request, embedder, reranker, stop);
//   for (const auto& block : ctx.context_blocks) prompt += block;

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/error.hpp"
#include "core/repo/knowledge/knowledge_repo.hpp"
#include "core/repo/memory/memory_repo.hpp"
#include "core/retrieval/vector_store.hpp"

namespace tarsk::core {

struct RetrievalRequest {
  std::vector<std::string> knowledge_base_ids;
  std::vector<std::string> memory_namespace_ids;
  std::string query;
  std::uint32_t top_k = 5;
};

struct RetrievalItem {
  std::string content;
  float score = 0;  // raw vector distance
  std::optional<float> rerank_score;
  std::string document_id;
  std::string id;
  std::optional<std::string> document_name;  // knowledge documents only
};

struct RetrievalSourceResult {
  std::string source_type;  // "knowledge" or "memory"
  std::string container_id;
  std::vector<RetrievalItem> items;
};

struct RetrievalSourceError {
  std::string source_type;
  std::string container_id;
  std::string message;
};

struct RetrievalEmptyResult {
  std::string source_type;
  std::string container_id;
  std::string reason;  // "no_candidates" or "threshold_filtered"
};

struct RetrievalContext {
  std::vector<std::string> context_blocks;
  std::vector<RetrievalSourceResult> sources;
  std::vector<RetrievalSourceError> errors;
  std::vector<RetrievalEmptyResult> empty_results;
};

// The interface's keys: "content", "score", "rerankScore" (only when
// present), "document_id", "id", "document_name" (only when present).
nlohmann::ordered_json retrieval_item_to_json(const RetrievalItem& item);
nlohmann::ordered_json retrieval_source_result_to_json(const RetrievalSourceResult& result);
nlohmann::ordered_json retrieval_source_error_to_json(const RetrievalSourceError& error);
nlohmann::ordered_json retrieval_empty_result_to_json(const RetrievalEmptyResult& empty);

// The search settings of one source.
struct SourceSettings {
  std::optional<std::uint32_t> dimensions;
  std::uint64_t candidate_k = 0;
  std::uint64_t top_k = 0;
  float threshold = 0;
  std::optional<std::string> rerank_provider;  // as stored, untrimmed
};

// `request_top_k` is the request's default count per source.
SourceSettings knowledge_source_settings(const KnowledgeBase& kb, std::uint64_t request_top_k);
SourceSettings memory_source_settings(const MemoryNamespace& ns, std::uint64_t request_top_k);

// The count a knowledge base's own top-k makes of a requested one (its own
// when above 0, else the request's; then 0 becomes 1), and the candidates a
// search asks for with or without rerank.
std::uint64_t effective_top_k(std::optional<std::int32_t> own, std::uint64_t requested);
std::uint64_t rerank_candidate_count(std::uint64_t top_k,
                                     std::optional<std::int32_t> rerank_candidate_k);
// Whether a stored rerank reference names one: not blank after trimming
// Unicode white space.
bool rerank_enabled(const std::optional<std::string>& rerank_provider);

// The threshold rule: t <= 0 keeps every hit; 0 < t <= 1 keeps a hit when
// 1 / (1 + max(d, 0)) >= t in 32-bit floats; t > 1 keeps d <= t. Order is kept.
bool passes_threshold(float threshold, float distance);
std::vector<VectorSearchHit> filter_by_threshold(std::vector<VectorSearchHit> hits,
                                                 float threshold);

// The embedding provider reference of a source, read again: NotFound
// "KnowledgeBase {id}" / "MemoryNamespace {id}", or the Provider error
// "Knowledge base has no embedding provider configured" / "Memory namespace
// has no embedding provider configured". An empty text is accepted.
Result<std::string> knowledge_source_load(const DbPool& db, std::string_view id);
// The same of a knowledge base already read.
Result<std::string> knowledge_source_reference(const KnowledgeBase& kb);
Result<std::string> memory_source_load(const DbPool& db, std::string_view id);

// What the user reads of a failure: trimmed; "检索失败" when blank; kept
// when it already begins "检索失败"; otherwise "检索失败：{trimmed}".
std::string retrieval_error_text(std::string_view message);

// One relevance score of a rerank service: a position in the documents sent.
struct RerankScore {
  std::size_t index = 0;
  float relevance_score = 0;
};

// The hits in rerank order: `scores` sorted by relevance, largest first
// (stable); each in-range index taken once with its score, until top_n =
// min(hits, max(top_k, 1)); then the unscored hits in their order up to
// top_n. Empty hits give an empty list.
std::vector<VectorSearchHit> order_reranked_hits(const std::vector<VectorSearchHit>& hits,
                                                 std::vector<RerankScore> scores,
                                                 std::uint64_t top_k);

// Embeds the query with a source's provider reference: the vectors, or the
// embedder's error. The embedding of search queries, never of passages.
using QueryEmbedder = std::function<Result<std::vector<std::vector<float>>>(
    std::string_view reference, std::vector<std::string> texts,
    std::optional<std::uint32_t> dimensions)>;

// Reranks hits with a rerank reference; `top_k` is the source's count.
using ResultReranker = std::function<Result<std::vector<VectorSearchHit>>(
    std::string_view reference, std::string_view query, const std::vector<VectorSearchHit>& hits,
    std::uint64_t top_k)>;

// Never fails. Warn lines go to `tarsk_core::rag`. Once `stop` is requested
// it searches no further source and returns what it has; a caller that
// abandons a turn drops that result.
RetrievalContext retrieve_context(const DbPool& db, const RetrievalRequest& request,
                                  const QueryEmbedder& embedder, const ResultReranker& reranker,
                                  std::stop_token stop = {});

}  // namespace tarsk::core
