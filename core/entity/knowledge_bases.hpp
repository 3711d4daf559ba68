/*
 * Describes one row of the knowledge_bases table and how it maps to SQL. The struct holds the
 * values, and the EntityDef specialization gives the generic entity layer the table name, the key
 * width and a pairing of each column name with its member. The entity functions work from that
 * pairing, so a new setting needs a member, a column entry and a column in the database schema.
 * Optional members keep NULL apart from a stored zero.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One knowledge base with its embedding, retrieval, chunking and indexing
// settings. A NULL setting means the reader's default.
struct KnowledgeBaseRow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  // "providerId::modelId", or "builtin::multilingual-e5-small".
  std::optional<std::string> embedding_provider;
  // The member starts at 0 but the column at 1. An insert that leaves it unset yields an enabled
  // base, while writing a default-constructed row in full would store a disabled one.
  std::int32_t enabled = 0;  // column default 1
  std::optional<std::string> icon_type;
  std::optional<std::string> icon_value;
  std::int32_t sort_order = 0;  // column default 0
  std::optional<std::int32_t> embedding_dimensions;
  // Stored as the shortest decimal of the float, so 0.7f appears in the table as 0.7.
  std::optional<float> retrieval_threshold;
  std::optional<std::int32_t> retrieval_top_k;
  std::optional<std::string> rerank_provider;
  std::optional<std::int32_t> rerank_candidate_k;  // NULL: 20
  std::optional<std::int32_t> chunk_size;          // NULL: 2000
  std::optional<std::int32_t> chunk_overlap;       // NULL: 200
  std::optional<std::string> separator;
  std::optional<std::int32_t> index_concurrency;  // NULL: 1
  std::optional<std::int32_t> index_interval_ms;  // NULL: 0
};

template <>
struct entity::EntityDef<KnowledgeBaseRow> {
  static constexpr std::string_view table = "knowledge_bases";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &KnowledgeBaseRow::id),
                 column("name", &KnowledgeBaseRow::name),
                 column("description", &KnowledgeBaseRow::description),
                 column("embedding_provider", &KnowledgeBaseRow::embedding_provider),
                 column("enabled", &KnowledgeBaseRow::enabled),
                 column("icon_type", &KnowledgeBaseRow::icon_type),
                 column("icon_value", &KnowledgeBaseRow::icon_value),
                 column("sort_order", &KnowledgeBaseRow::sort_order),
                 column("embedding_dimensions", &KnowledgeBaseRow::embedding_dimensions),
                 column("retrieval_threshold", &KnowledgeBaseRow::retrieval_threshold),
                 column("retrieval_top_k", &KnowledgeBaseRow::retrieval_top_k),
                 column("rerank_provider", &KnowledgeBaseRow::rerank_provider),
                 column("rerank_candidate_k", &KnowledgeBaseRow::rerank_candidate_k),
                 column("chunk_size", &KnowledgeBaseRow::chunk_size),
                 column("chunk_overlap", &KnowledgeBaseRow::chunk_overlap),
                 column("separator", &KnowledgeBaseRow::separator),
                 column("index_concurrency", &KnowledgeBaseRow::index_concurrency),
                 column("index_interval_ms", &KnowledgeBaseRow::index_interval_ms)};
};

}  // namespace tarsk::core
