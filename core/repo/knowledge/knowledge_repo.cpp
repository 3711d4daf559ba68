/*
 * Reads knowledge bases, their documents and context sources from SQLite, and writes back a
 * document's indexing state and the list order of bases. Each database function takes its own
 * lease from the pool and passes database errors to its caller. Lookups by id turn a missing row
 * into a NotFound error, while the list query gives an empty vector.
 */
#include "core/repo/knowledge/knowledge_repo.hpp"

#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"

namespace tarsk::core {

// Optional columns are copied as they are, so an unset value stays distinct from a stored 0. Only
// enabled is converted: a stored 2 counts as true.
KnowledgeBase KnowledgeBase::from_row(const KnowledgeBaseRow& row) {
  KnowledgeBase kb;
  kb.id = row.id;
  kb.name = row.name;
  kb.description = row.description;
  kb.embedding_provider = row.embedding_provider;
  kb.enabled = row.enabled != 0;
  kb.icon_type = row.icon_type;
  kb.icon_value = row.icon_value;
  kb.sort_order = row.sort_order;
  kb.embedding_dimensions = row.embedding_dimensions;
  kb.retrieval_threshold = row.retrieval_threshold;
  kb.retrieval_top_k = row.retrieval_top_k;
  kb.rerank_provider = row.rerank_provider;
  kb.rerank_candidate_k = row.rerank_candidate_k;
  kb.chunk_size = row.chunk_size;
  kb.chunk_overlap = row.chunk_overlap;
  kb.separator = row.separator;
  kb.index_concurrency = row.index_concurrency;
  kb.index_interval_ms = row.index_interval_ms;
  return kb;
}

Result<KnowledgeBase> get_knowledge_base(const DbPool& db, std::string_view id) {
  auto lease = TRY(db.acquire());
  auto row = TRY(entity::find_by_id<KnowledgeBaseRow>(*lease, std::string(id)));
  if (!row) return std::unexpected(CoreError::not_found("KnowledgeBase " + std::string(id)));
  return KnowledgeBase::from_row(*row);
}

Result<std::vector<KnowledgeDocument>> list_knowledge_documents_of_base(
    const DbPool& db, std::string_view knowledge_base_id) {
  auto lease = TRY(db.acquire());
  return entity::find<KnowledgeDocumentRow>()
      .where(entity::col(&KnowledgeDocumentRow::knowledge_base_id) + " = ?",
             std::string(knowledge_base_id))
      .order_by(entity::col(&KnowledgeDocumentRow::title) + " ASC")
      .all(*lease);
}

Result<KnowledgeDocument> get_knowledge_document(const DbPool& db, std::string_view id) {
  auto lease = TRY(db.acquire());
  auto row = TRY(entity::find_by_id<KnowledgeDocumentRow>(*lease, std::string(id)));
  if (!row) return std::unexpected(CoreError::not_found("KnowledgeDocument " + std::string(id)));
  // KnowledgeDocument is an alias of the row type, so the row is moved out without conversion.
  return std::move(*row);
}

Result<void> set_document_indexing_status(const DbPool& db, std::string_view document_id,
                                          std::string_view status,
                                          const std::optional<std::string>& error) {
  auto lease = TRY(db.acquire());
  auto row = TRY(entity::find_by_id<KnowledgeDocumentRow>(*lease, std::string(document_id)));
  if (!row) {
    return std::unexpected(CoreError::not_found("KnowledgeDocument " + std::string(document_id)));
  }
  // The loaded row starts with nothing marked as changed, so the update covers the two columns set
  // below. An absent error is written as NULL, which clears the text of an earlier failure.
  auto active = entity::Active<KnowledgeDocumentRow>::unchanged(std::move(*row));
  active.set(&KnowledgeDocumentRow::indexing_status, std::string(status));
  active.set(&KnowledgeDocumentRow::index_error, error);
  TRY(entity::update(*lease, active));
  return {};
}

// {"b", "a"} gives b 0 and a 1. An id given twice ends with its later index, and a base left out
// keeps the order it had.
Result<void> set_knowledge_base_order(const DbPool& db, std::span<const std::string> ids) {
  auto lease = TRY(db.acquire());
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(*lease));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto done = lease->run("UPDATE knowledge_bases SET sort_order = ?1 WHERE id = ?2",
                               static_cast<std::int64_t>(i), ids[i]);
        !done) {
      (void)tx.rollback();
      // The rollback result is dropped so that the caller gets the error of the failed UPDATE.
      return std::unexpected(CoreError(done.error()));
    }
  }
  TRY(tx.commit());
  return {};
}

Result<ContextSource> find_context_source(const DbPool& db, std::string_view id) {
  auto lease = TRY(db.acquire());
  auto row = TRY(entity::find_by_id<ContextSourceRow>(*lease, std::string(id)));
  if (!row) return std::unexpected(CoreError::not_found("ContextSource " + std::string(id)));
  return ContextSource::from_row(*row);
}

ContextSource ContextSource::from_row(const ContextSourceRow& row) {
  // Values match members by position, so this list must follow the declaration order of
  // ContextSource; two swapped strings would still compile.
  return ContextSource{row.id,     row.conversation_id, row.message_id,   row.type,
                       row.ref_id, row.title,           row.enabled != 0, row.summary};
}

}  // namespace tarsk::core
