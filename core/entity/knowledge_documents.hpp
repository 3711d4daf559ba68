/*
 * Describes one row of the knowledge_documents table and its mapping to SQL. The EntityDef
 * specialization pairs each column name with a struct member, and the generic entity layer reads
 * and writes rows through that list. A member missing from the list would never reach the
 * database.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One file registered in a knowledge base, with its indexing state.
struct KnowledgeDocumentRow {
  std::string id;
  std::string knowledge_base_id;
  std::string title;
  std::string source_path;
  std::string mime_type;
  // 64 bits wide, because a file of 5,000,000,000 bytes is already past the 32-bit limit of
  // 2,147,483,647.
  std::int64_t size_bytes = 0;  // column default 0
  // "pending" (column default), "indexing", "ready" or "failed".
  std::string indexing_status;
  std::string doc_type;  // column default "file"
  std::optional<std::string> index_error;
};

template <>
struct entity::EntityDef<KnowledgeDocumentRow> {
  static constexpr std::string_view table = "knowledge_documents";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &KnowledgeDocumentRow::id),
                 column("knowledge_base_id", &KnowledgeDocumentRow::knowledge_base_id),
                 column("title", &KnowledgeDocumentRow::title),
                 column("source_path", &KnowledgeDocumentRow::source_path),
                 column("mime_type", &KnowledgeDocumentRow::mime_type),
                 column("size_bytes", &KnowledgeDocumentRow::size_bytes),
                 column("indexing_status", &KnowledgeDocumentRow::indexing_status),
                 column("doc_type", &KnowledgeDocumentRow::doc_type),
                 column("index_error", &KnowledgeDocumentRow::index_error)};
};

}  // namespace tarsk::core
