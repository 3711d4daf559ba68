/*
 * Answers nearest-chunk searches over one knowledge base while keeping back the chunks of
 * documents whose status is not 'ready'. The plan step reads which documents those are and how
 * many chunks they hold; the search step asks the vector table for that many extra neighbours,
 * drops the unready hits and cuts the rest to k. The overload without a plan runs both steps in
 * turn.
 */
#include "core/retrieval/ready_chunks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "base/result.hpp"
#include "base/sqlite/identifier.hpp"

namespace tarsk::core {

Result<ReadySearchPlan> plan_ready_knowledge_search(base::sqlite::Connection& conn,
                                                    std::string_view base_id) {
  ReadySearchPlan plan;
  const std::string chunks = vector_chunk_table_name(fmt::format("kb_{}", base_id));
  plan.chunk_table = TRY(vector_table_exists(conn, chunks));
  // Without a chunk table the rest of the plan stays empty, and the search goes straight to
  // vector_search, which then returns no hits.
  if (!plan.chunk_table) return plan;
  // The base's documents that are not ready, and how many chunks they hold.
  // (A chunk whose document row is gone has no status to judge: it is
  // served as before, without a title.)
  {
    auto cached =
        TRY(conn.prepare_cached("SELECT id FROM knowledge_documents WHERE knowledge_base_id = ?1 "
                                "AND indexing_status <> 'ready'"));
    base::sqlite::Statement& stmt = *cached;
    TRY(stmt.bind(1, base_id));
    while (TRY(stmt.step())) plan.unready_documents.insert(TRY(stmt.get_text("id")));
  }
  if (plan.unready_documents.empty()) return plan;
  // The join leaves out chunks whose document row is gone, just as the search keeps them, so the
  // count covers what the filter can drop.
  auto stmt =
      TRY(conn.prepare("SELECT COUNT(*) AS n FROM " + base::sqlite::quote_identifier(chunks) +
                       " m JOIN knowledge_documents d ON d.id = m.document_id "
                       "WHERE d.knowledge_base_id = ?1 AND d.indexing_status <> 'ready'"));
  TRY(stmt.bind(1, base_id));
  if (TRY(stmt.step())) plan.unready_chunks = static_cast<std::uint64_t>(TRY(stmt.get_int64("n")));
  return plan;
}

Result<std::vector<VectorSearchHit>> search_ready_knowledge_chunks(base::sqlite::Connection& conn,
                                                                   std::string_view base_id,
                                                                   const ReadySearchPlan& plan,
                                                                   const std::vector<float>& query,
                                                                   std::uint64_t k) {
  const std::string collection = fmt::format("kb_{}", base_id);
  if (!plan.chunk_table || plan.unready_documents.empty())
    return vector_search(conn, collection, query, k);
  // At worst the unready chunks all lie nearer than the ready ones: with k 5 and 3 unready chunks,
  // 8 are asked for and 5 remain after the filter. The sum stops at the type's maximum, since
  // wrapping round would ask for too few.
  const std::uint64_t wanted = plan.unready_chunks > std::numeric_limits<std::uint64_t>::max() - k
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : k + plan.unready_chunks;
  auto hits = TRY(vector_search(conn, collection, query, wanted));
  std::erase_if(hits, [&](const VectorSearchHit& hit) {
    return plan.unready_documents.contains(hit.document_id);
  });
  if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

Result<std::vector<VectorSearchHit>> search_ready_knowledge_chunks(base::sqlite::Connection& conn,
                                                                   std::string_view base_id,
                                                                   const std::vector<float>& query,
                                                                   std::uint64_t k) {
  const ReadySearchPlan plan = TRY(plan_ready_knowledge_search(conn, base_id));
  return search_ready_knowledge_chunks(conn, base_id, plan, query, k);
}

}  // namespace tarsk::core
