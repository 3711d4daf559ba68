/*
 * Answers a query from knowledge bases and memory namespaces, one source at a time.
 * retrieve_context reads a source's settings, has search_source embed the query and fetch the
 * nearest chunks, then filters, reranks and cuts them. Each step can end a source early, and its
 * failure is recorded in the context instead of being returned, so the next source still runs.
 * Titles are added in a single lookup once the sources are done. The smaller functions hold the
 * rules for counts, thresholds, rerank order and error texts, and depend on nothing but their
 * arguments.
 */
#include "core/retrieval/rag.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/retrieval/ready_chunks.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kRagTarget = "tarsk_core::rag";
constexpr std::string_view kRetrievalFailed = "检索失败";

// The two constants below are told apart by address, so code must pass references or pointers to
// them; a copy would match neither. The prefix is part of the collection name as well as of the
// log lines, so changing it would cut a source off from its stored vectors.
struct SourceKind {
  std::string_view source_type;
  std::string_view prefix;
  std::string_view label;
};
constexpr SourceKind kKnowledge{"knowledge", "kb", "Knowledge Base Reference"};
constexpr SourceKind kMemory{"memory", "mem", "Memory Reference"};

// A failed step of one source: the text the source's error entry is made of.
struct SourceFailure {
  std::string message;
};

// The source's settings, or its record's failure.
Result<SourceSettings> read_settings(const DbPool& db, const SourceKind& kind,
                                     const std::string& id, std::uint64_t top_k) {
  if (&kind == &kMemory) return memory_source_settings(TRY(get_memory_namespace(db, id)), top_k);
  return knowledge_source_settings(TRY(get_knowledge_base(db, id)), top_k);
}

// Steps 3 to 6: reference, query vector, nearest chunks.
Result<std::vector<VectorSearchHit>> search_source(const DbPool& db, const SourceKind& kind,
                                                   const std::string& id,
                                                   const SourceSettings& settings,
                                                   const std::string& query,
                                                   const QueryEmbedder& embedder) {
  // The provider is checked here and not with the settings, so a source without one is reported as
  // a failed search.
  const std::string reference =
      TRY(&kind == &kMemory ? memory_source_load(db, id) : knowledge_source_load(db, id));
  // Namespace "ns" gives "mem_ns"; the name must match the one its chunks were stored under.
  const std::string collection = fmt::format("{}_{}", kind.prefix, id);
  auto vectors = TRY(embedder(reference, {query}, settings.dimensions));
  if (vectors.empty()) {
    return std::unexpected(CoreError::provider("No query embedding returned"));
  }
  // The connection is leased only after the embedder has answered, so this search holds none while
  // the query is embedded.
  auto lease = TRY(db.acquire());
  // A knowledge search takes the base's id, not the collection name, because it must also leave
  // out documents that are not ready.
  if (&kind == &kKnowledge)
    return search_ready_knowledge_chunks(*lease, id, vectors.front(), settings.candidate_k);
  return vector_search(*lease, collection, vectors.front(), settings.candidate_k);
}

// Fills document_name for knowledge items only. The set makes a document hit several times, or in
// several bases, count once in the query. A failed lookup costs just the names: it is logged, and
// the hits stay as they are.
void add_titles(const DbPool& db, RetrievalContext& context) {
  std::set<std::string> ids;
  for (const auto& source : context.sources) {
    if (source.source_type != kKnowledge.source_type) continue;
    for (const auto& item : source.items) ids.insert(item.document_id);
  }
  if (ids.empty()) return;
  // The lambda gives TRY a Result to return into, as add_titles itself returns nothing.
  auto titles = [&]() -> Result<std::map<std::string, std::string>> {
    std::string sql = "SELECT id, title FROM knowledge_documents WHERE id IN (";
    // Three ids give "IN (?, ?, ?)"; the values are bound afterwards, at positions that start from
    // 1 in SQLite.
    for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
    auto lease = TRY(db.acquire());
    auto stmt = TRY(lease->prepare(sql));
    int position = 1;
    for (const auto& id : ids) TRY(stmt.bind(position++, id));
    std::map<std::string, std::string> out;
    while (TRY(stmt.step())) {
      std::string id = TRY(stmt.get_text("id"));
      out[std::move(id)] = TRY(stmt.get_text("title"));
    }
    return out;
  }();
  if (!titles) {
    base::log::warn(kRagTarget, "Failed to lookup document titles: {}", titles.error().display());
    return;
  }
  for (auto& source : context.sources) {
    if (source.source_type != kKnowledge.source_type) continue;
    for (auto& item : source.items) {
      // A document with no row keeps an unset name, and its JSON then has no "document_name" key.
      if (auto found = titles->find(item.document_id); found != titles->end())
        item.document_name = found->second;
    }
  }
}

}  // namespace

// ordered_json writes keys in the order they are assigned, so moving these lines changes the
// output text. f32_json keeps a score short: 0.2 as a float is written 0.2, not the longer digits
// it would show once widened to a double.
Json retrieval_item_to_json(const RetrievalItem& item) {
  Json out = Json::object();
  out["content"] = item.content;
  out["score"] = base::json::f32_json(item.score);
  if (item.rerank_score) out["rerankScore"] = base::json::f32_json(*item.rerank_score);
  out["document_id"] = item.document_id;
  out["id"] = item.id;
  if (item.document_name) out["document_name"] = *item.document_name;
  return out;
}

Json retrieval_source_result_to_json(const RetrievalSourceResult& result) {
  Json items = Json::array();
  for (const auto& item : result.items) items.push_back(retrieval_item_to_json(item));
  Json out = Json::object();
  out["source_type"] = result.source_type;
  out["container_id"] = result.container_id;
  out["items"] = std::move(items);
  return out;
}

Json retrieval_source_error_to_json(const RetrievalSourceError& error) {
  Json out = Json::object();
  out["source_type"] = error.source_type;
  out["container_id"] = error.container_id;
  out["message"] = error.message;
  return out;
}

Json retrieval_empty_result_to_json(const RetrievalEmptyResult& empty) {
  Json out = Json::object();
  out["source_type"] = empty.source_type;
  out["container_id"] = empty.container_id;
  out["reason"] = empty.reason;
  return out;
}

std::uint64_t effective_top_k(std::optional<std::int32_t> own, std::uint64_t requested) {
  // The sign is tested before the cast, since -2 as an unsigned number would be a huge count.
  const std::uint64_t k = own && *own > 0 ? static_cast<std::uint64_t>(*own) : requested;
  return k == 0 ? 1 : k;
}

// An unset candidate count means 20. The result is at most 100 and at least min(top_k, 100): top_k
// 5 gives 20 when unset, 100 for 500 and 5 for -4, while top_k 300 gives 100. The comparison is
// signed so that a negative setting loses to top_k. With rerank on, a source therefore searches no
// more than 100 chunks, even when its top_k is larger.
std::uint64_t rerank_candidate_count(std::uint64_t top_k,
                                     std::optional<std::int32_t> rerank_candidate_k) {
  const std::int64_t c = rerank_candidate_k.value_or(20);
  const std::int64_t from_k = static_cast<std::int64_t>(std::min<std::uint64_t>(top_k, 100));
  return static_cast<std::uint64_t>(std::max(from_k, std::min<std::int64_t>(c, 100)));
}

bool rerank_enabled(const std::optional<std::string>& rerank_provider) {
  return rerank_provider && !base::unicode::trim_white_space(*rerank_provider).empty();
}

SourceSettings knowledge_source_settings(const KnowledgeBase& kb, std::uint64_t request_top_k) {
  SourceSettings settings;
  settings.top_k = effective_top_k(kb.retrieval_top_k, request_top_k);
  settings.threshold = kb.retrieval_threshold.value_or(0.0f);
  // A stored 0 or less leaves the dimensions unset.
  if (kb.embedding_dimensions && *kb.embedding_dimensions > 0)
    settings.dimensions = static_cast<std::uint32_t>(*kb.embedding_dimensions);
  // Copied only when it names a provider, so later steps need only test whether the field is set.
  if (rerank_enabled(kb.rerank_provider)) settings.rerank_provider = kb.rerank_provider;
  settings.candidate_k = settings.rerank_provider
                             ? rerank_candidate_count(settings.top_k, kb.rerank_candidate_k)
                             : settings.top_k;
  return settings;
}

SourceSettings memory_source_settings(const MemoryNamespace& ns, std::uint64_t request_top_k) {
  SourceSettings settings;
  settings.top_k = effective_top_k(ns.retrieval_top_k, request_top_k);
  settings.threshold = ns.retrieval_threshold.value_or(0.0f);
  // Only presence counts here, so a stored 0 reaches the embedder as 0, unlike for a knowledge
  // base.
  if (ns.embedding_dimensions)
    settings.dimensions = static_cast<std::uint32_t>(*ns.embedding_dimensions);
  // No rerank provider is set for memory, so its hits stay in vector order and no extra candidates
  // are needed.
  settings.candidate_k = settings.top_k;
  return settings;
}

bool passes_threshold(float threshold, float distance) {
  if (threshold <= 0.0f) return true;
  if (threshold <= 1.0f) return 1.0f / (1.0f + std::max(distance, 0.0f)) >= threshold;
  return distance <= threshold;
}

std::vector<VectorSearchHit> filter_by_threshold(std::vector<VectorSearchHit> hits,
                                                 float threshold) {
  std::erase_if(
      hits, [&](const VectorSearchHit& hit) { return !passes_threshold(threshold, hit.score); });
  return hits;
}

Result<std::string> knowledge_source_load(const DbPool& db, std::string_view id) {
  return knowledge_source_reference(TRY(get_knowledge_base(db, id)));
}

Result<std::string> knowledge_source_reference(const KnowledgeBase& kb) {
  if (!kb.embedding_provider) {
    return std::unexpected(
        CoreError::provider("Knowledge base has no embedding provider configured"));
  }
  return *kb.embedding_provider;
}

Result<std::string> memory_source_load(const DbPool& db, std::string_view id) {
  const MemoryNamespace ns = TRY(get_memory_namespace(db, id));
  if (!ns.embedding_provider) {
    return std::unexpected(
        CoreError::provider("Memory namespace has no embedding provider configured"));
  }
  return *ns.embedding_provider;
}

// The prefix test keeps a text from being prefixed twice. A text beginning "向量检索失败" does not start
// with the prefix, so it becomes "检索失败：向量检索失败：…".
std::string retrieval_error_text(std::string_view message) {
  const std::string_view trimmed = base::unicode::trim_white_space(message);
  if (trimmed.empty()) return std::string(kRetrievalFailed);
  if (trimmed.starts_with(kRetrievalFailed)) return std::string(trimmed);
  return fmt::format("{}：{}", kRetrievalFailed, trimmed);
}

// For three hits, top_k 3 and scores (2, 0.9), (0, 0.5), (2, 0.8), (7, 0.99), sorting puts index 7
// first, which is out of range and skipped. Then hit 2 is taken with 0.9, its second score is
// skipped, hit 0 follows, and hit 1 fills the last place without a score.
std::vector<VectorSearchHit> order_reranked_hits(const std::vector<VectorSearchHit>& hits,
                                                 std::vector<RerankScore> scores,
                                                 std::uint64_t top_k) {
  // The limit is never above the number of hits, so with no hits both loops add nothing.
  const std::size_t top_n = static_cast<std::size_t>(
      std::min<std::uint64_t>(hits.size(), std::max<std::uint64_t>(top_k, 1)));
  std::stable_sort(scores.begin(), scores.end(), [](const RerankScore& a, const RerankScore& b) {
    return a.relevance_score > b.relevance_score;
  });
  std::vector<VectorSearchHit> out;
  std::vector<bool> taken(hits.size(), false);
  for (const auto& score : scores) {
    if (out.size() >= top_n) break;
    if (score.index >= hits.size() || taken[score.index]) continue;
    taken[score.index] = true;
    // The score is written to a copy; the caller's hits stay unchanged.
    VectorSearchHit hit = hits[score.index];
    hit.rerank_score = score.relevance_score;
    out.push_back(std::move(hit));
  }
  for (std::size_t i = 0; i < hits.size() && out.size() < top_n; ++i) {
    if (!taken[i]) out.push_back(hits[i]);
  }
  return out;
}

RetrievalContext retrieve_context(const DbPool& db, const RetrievalRequest& request,
                                  const QueryEmbedder& embedder, const ResultReranker& reranker,
                                  std::stop_token stop) {
  // The pointers refer to strings inside the request, which must outlive the call. An id listed
  // twice is searched twice.
  std::vector<std::pair<const SourceKind*, const std::string*>> sources;
  for (const auto& id : request.knowledge_base_ids) sources.emplace_back(&kKnowledge, &id);
  for (const auto& id : request.memory_namespace_ids) sources.emplace_back(&kMemory, &id);

  RetrievalContext context;
  for (const auto& [kind, id_ptr] : sources) {
    // Stop is looked at between sources, so a search under way is finished first. Results returned
    // from here carry no document titles.
    if (stop.stop_requested()) return context;
    const std::string& id = *id_ptr;
    // Each use of fail or empty must be followed by continue, or the source would land in a second
    // list.
    auto fail = [&](std::string message) {
      context.errors.push_back({std::string(kind->source_type), id, std::move(message)});
    };
    auto empty = [&](std::string_view reason) {
      base::log::warn(kRagTarget, "RAG search returned no usable results for {} {}: {}",
                      kind->prefix, id, reason);
      context.empty_results.push_back({std::string(kind->source_type), id, std::string(reason)});
    };

    auto settings = read_settings(db, *kind, id, request.top_k);
    // A record that cannot be read goes to the errors without a warn line, unlike the failures
    // further down.
    if (!settings) {
      fail(retrieval_error_text(settings.error().display()));
      continue;
    }
    auto searched = search_source(db, *kind, id, *settings, request.query, embedder);
    if (!searched) {
      const std::string text = searched.error().display();
      base::log::warn(kRagTarget, "RAG search failed for {} {}: {}", kind->prefix, id, text);
      fail(retrieval_error_text("向量检索失败：" + text));
      continue;
    }
    if (searched->empty()) {
      empty("no_candidates");
      continue;
    }
    std::vector<VectorSearchHit> hits =
        filter_by_threshold(std::move(*searched), settings->threshold);
    if (hits.empty()) {
      empty("threshold_filtered");
      continue;
    }
    if (settings->rerank_provider) {
      // The reranker sees all hits that passed the threshold, up to candidate_k, because the cut
      // to top_k comes later.
      auto reranked = reranker(*settings->rerank_provider, request.query, hits, settings->top_k);
      // A failed rerank drops the source although it has hits; only an empty answer falls back to
      // the vector order.
      if (!reranked) {
        const std::string text = reranked.error().display();
        base::log::warn(kRagTarget, "RAG rerank failed for {} {}: {}", kind->prefix, id, text);
        fail(retrieval_error_text("重排序失败：" + text));
        continue;
      }
      if (!reranked->empty()) hits = std::move(*reranked);
    }
    // Needed with rerank, where 20 candidates may stand against a top_k of 5, and it also limits
    // whatever number the reranker returns.
    if (hits.size() > settings->top_k) hits.resize(static_cast<std::size_t>(settings->top_k));

    std::string block = fmt::format("[{}]\n", kind->label);
    RetrievalSourceResult result{std::string(kind->source_type), id, {}};
    for (std::size_t i = 0; i < hits.size(); ++i) {
      // The separator stands only between chunks: "[label]\nfirst\n---\nsecond", with nothing
      // after the last.
      if (i > 0) block += "\n---\n";
      block += hits[i].content;
      result.items.push_back({hits[i].content, hits[i].score, hits[i].rerank_score,
                              hits[i].document_id, hits[i].id, std::nullopt});
    }
    // Block and source are added together, so context_blocks[i] is the text of sources[i].
    context.context_blocks.push_back(std::move(block));
    context.sources.push_back(std::move(result));
  }
  if (stop.stop_requested()) return context;
  add_titles(db, context);
  return context;
}

}  // namespace tarsk::core
