/*
 * Lists the documents still marked "indexing" in memory first, then mends them one by one over the
 * same leased connection, sorting each by how its transaction ended.
 */
#include "core/retrieval/interrupted_indexing.hpp"

#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/retrieval/vector_store.hpp"

namespace tarsk::core {

namespace {

Result<void> fail_document(base::sqlite::Connection& conn, const InterruptedDocument& document) {
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  // Base "7" gives the name "kb_7"; an error here returns before the status changes.
  TRY(delete_document_vectors(conn, "kb_" + document.knowledge_base_id, document.document_id));
  // The status is tested again, so a row that has since left "indexing" keeps its status and
  // error.
  TRY(
      conn.run("UPDATE knowledge_documents SET indexing_status = 'failed', index_error = ?1 "
               "WHERE id = ?2 AND indexing_status = 'indexing'",
               kIndexingInterruptedText, document.document_id));
  TRY(tx.commit());
  return {};
}

}  // namespace

Result<InterruptedIndexingPass> fail_interrupted_documents(const DbPool& db) {
  auto lease = TRY(db.acquire());
  std::vector<InterruptedDocument> found;
  {
    // This block ends the SELECT statement before the first write transaction begins on its
    // connection.
    auto stmt =
        TRY(lease->prepare("SELECT id, knowledge_base_id FROM knowledge_documents "
                           "WHERE indexing_status = 'indexing' ORDER BY id"));
    while (TRY(stmt.step()))
      found.push_back({TRY(stmt.get_text("knowledge_base_id")), TRY(stmt.get_text("id"))});
  }
  InterruptedIndexingPass pass;
  for (auto& document : found) {
    if (auto done = fail_document(*lease, document); !done)
      pass.left.emplace_back(std::move(document), std::move(done.error()));
    else
      pass.failed.push_back(std::move(document));
  }
  return pass;
}

}  // namespace tarsk::core
