/*
 * Describes one row of the memory namespace table and how its columns map to struct members. The
 * struct holds plain values, and the EntityDef specialization names the table and pairs each
 * listed column with a member, so a new field needs an entry in both.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One memory namespace. The table's legacy column `app_id` is not read.
struct MemoryNamespaceRow {
  std::string id;
  std::string name;
  std::string scope;  // column default "global"; never updated
  // The optional members can be absent, which is distinct from a stored zero or empty text; code
  // using them has to handle the empty case.
  std::optional<std::string> embedding_provider;
  std::optional<std::int32_t> embedding_dimensions;
  std::optional<float> retrieval_threshold;
  std::optional<std::int32_t> retrieval_top_k;
  std::optional<std::string> icon_type;
  std::optional<std::string> icon_value;
  std::int32_t sort_order = 0;  // column default 0
  // "auto" or "tool_only" (column default).
  std::string activation_mode;
  std::int32_t migration_review_required = 0;  // column default 0
};

template <>
struct entity::EntityDef<MemoryNamespaceRow> {
  static constexpr std::string_view table = "memory_namespaces";
  static constexpr std::size_t key_columns = 1;
  // The SQL name and the member pointer are given separately, so renaming one leaves the other
  // untouched.
  static constexpr auto columns = std::tuple{
      column("id", &MemoryNamespaceRow::id),
      column("name", &MemoryNamespaceRow::name),
      column("scope", &MemoryNamespaceRow::scope),
      column("embedding_provider", &MemoryNamespaceRow::embedding_provider),
      column("embedding_dimensions", &MemoryNamespaceRow::embedding_dimensions),
      column("retrieval_threshold", &MemoryNamespaceRow::retrieval_threshold),
      column("retrieval_top_k", &MemoryNamespaceRow::retrieval_top_k),
      column("icon_type", &MemoryNamespaceRow::icon_type),
      column("icon_value", &MemoryNamespaceRow::icon_value),
      column("sort_order", &MemoryNamespaceRow::sort_order),
      column("activation_mode", &MemoryNamespaceRow::activation_mode),
      column("migration_review_required", &MemoryNamespaceRow::migration_review_required)};
};

}  // namespace tarsk::core
