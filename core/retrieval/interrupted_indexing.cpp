#include "core/retrieval/interrupted_indexing.hpp"

#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/retrieval/vector_store.hpp"

namespace tarsk::core {

Result<std::vector<InterruptedDocument>> fail_interrupted_documents(const DbPool& db) {
  auto lease = TRY(db.acquire());
  std::vector<InterruptedDocument> found;
  {
    auto stmt =
        TRY(lease->prepare("SELECT id, knowledge_base_id FROM knowledge_documents "
                           "WHERE indexing_status IN ('pending', 'indexing') ORDER BY id"));
    while (TRY(stmt.step()))
      found.push_back({TRY(stmt.get_text("knowledge_base_id")), TRY(stmt.get_text("id"))});
  }
  for (const auto& document : found) {
    auto tx = TRY(base::sqlite::Transaction::begin_immediate(*lease));
    TRY(delete_document_vectors(*lease, "kb_" + document.knowledge_base_id, document.document_id));
    TRY(
        lease->run("UPDATE knowledge_documents SET indexing_status = 'failed', index_error = ?1 "
                   "WHERE id = ?2 AND indexing_status IN ('pending', 'indexing')",
                   kIndexingInterruptedText, document.document_id));
    TRY(tx.commit());
  }
  return found;
}

}  // namespace tarsk::core
