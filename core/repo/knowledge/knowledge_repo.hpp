#pragma once

// Reads of knowledge bases, their documents and conversation context
// sources, and the indexing status writes of documents.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/entity/context_sources.hpp"
#include "core/entity/knowledge_bases.hpp"
#include "core/entity/knowledge_documents.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// One knowledge base as its readers see it: `enabled` is true for any stored
// value but 0; a NULL setting is the reader's default.
struct KnowledgeBase {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> embedding_provider;
  bool enabled = true;
  std::optional<std::string> icon_type;
  std::optional<std::string> icon_value;
  std::int32_t sort_order = 0;
  std::optional<std::int32_t> embedding_dimensions;
  std::optional<float> retrieval_threshold;
  std::optional<std::int32_t> retrieval_top_k;
  std::optional<std::string> rerank_provider;
  std::optional<std::int32_t> rerank_candidate_k;
  std::optional<std::int32_t> chunk_size;
  std::optional<std::int32_t> chunk_overlap;
  std::optional<std::string> separator;
  std::optional<std::int32_t> index_concurrency;
  std::optional<std::int32_t> index_interval_ms;

  static KnowledgeBase from_row(const KnowledgeBaseRow& row);
  bool operator==(const KnowledgeBase&) const = default;
};

using KnowledgeDocument = KnowledgeDocumentRow;

struct ContextSource {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> message_id;
  std::string type;
  std::string ref_id;
  std::string title;
  bool enabled = false;
  std::optional<std::string> summary;

  static ContextSource from_row(const ContextSourceRow& row);
};

// NotFound "KnowledgeBase {id}" without a row.
Result<KnowledgeBase> get_knowledge_base(const DbPool& db, std::string_view id);

// The documents of one base by title in binary text order; none for an
// unknown base.
Result<std::vector<KnowledgeDocument>> list_knowledge_documents_of_base(
    const DbPool& db, std::string_view knowledge_base_id);

// NotFound "KnowledgeDocument {id}" without a row (nothing written).
Result<KnowledgeDocument> get_knowledge_document(const DbPool& db, std::string_view id);

// Writes `indexing_status` and `index_error` (NULL without an error text);
// nothing else changes. NotFound "KnowledgeDocument {id}" without a row.
Result<void> set_document_indexing_status(const DbPool& db, std::string_view document_id,
                                          std::string_view status,
                                          const std::optional<std::string>& error);

// Gives the bases their places in the list: each id its index as
// `sort_order`, in one transaction. Ids without a row change nothing.
Result<void> set_knowledge_base_order(const DbPool& db, std::span<const std::string> ids);

// NotFound "ContextSource {id}" without a row.
Result<ContextSource> find_context_source(const DbPool& db, std::string_view id);

}  // namespace tarsk::core
