#pragma once

// A knowledge base's nearest chunks, none of them of a document that is not
// ready. A document that is "pending", "indexing" or "failed" may hold
// chunks (and vectors) of an indexing that has not finished or never will
// (a rebuild under way, a run killed halfway): those are never served. A
// chunk whose document row is gone is served as it always was.
// The search asks the vector table for as many more neighbours as such
// chunks exist, so that they cannot crowd out the ready ones.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/retrieval/vector_store.hpp"

namespace tarsk::core {

// The k nearest chunks of the base but those of its documents that are not
// "ready", nearest first (as `vector_search`, collection "kb_{base_id}").
Result<std::vector<VectorSearchHit>> search_ready_knowledge_chunks(base::sqlite::Connection& conn,
                                                                   std::string_view base_id,
                                                                   const std::vector<float>& query,
                                                                   std::uint64_t k);

// The same in two steps, the first of which needs no query: what the search
// reads besides the vectors (whether the base has its chunk table, its
// documents that are not ready and how many chunks they hold), and then
// the search with it. A caller that waits for the query's embedding reads
// the plan meanwhile. Each step reads as the one call does, statement by
// statement: a document whose state changes in between is judged as the
// plan saw it.
struct ReadySearchPlan {
  bool chunk_table = false;
  std::set<std::string> unready_documents;
  std::uint64_t unready_chunks = 0;
};
Result<ReadySearchPlan> plan_ready_knowledge_search(base::sqlite::Connection& conn,
                                                    std::string_view base_id);
Result<std::vector<VectorSearchHit>> search_ready_knowledge_chunks(base::sqlite::Connection& conn,
                                                                   std::string_view base_id,
                                                                   const ReadySearchPlan& plan,
                                                                   const std::vector<float>& query,
                                                                   std::uint64_t k);

}  // namespace tarsk::core
