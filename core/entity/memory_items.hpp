#pragma once

#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One remembered item of a memory namespace.
struct MemoryItemRow {
  std::string id;
  std::string namespace_id;
  std::string title;
  std::string content;
  std::string source;  // column default "manual"
  // "pending" (column default), "indexing", "ready", "failed" or "skipped".
  std::string index_status;
  std::optional<std::string> index_error;
  // Text timestamp: "%Y-%m-%d %H:%M:%S" UTC from the column default on
  // insert, RFC 3339 UTC after an update. Held as stored.
  std::string updated_at;
};

template <>
struct entity::EntityDef<MemoryItemRow> {
  static constexpr std::string_view table = "memory_items";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns = std::tuple{column("id", &MemoryItemRow::id),
                                             column("namespace_id", &MemoryItemRow::namespace_id),
                                             column("title", &MemoryItemRow::title),
                                             column("content", &MemoryItemRow::content),
                                             column("source", &MemoryItemRow::source),
                                             column("index_status", &MemoryItemRow::index_status),
                                             column("index_error", &MemoryItemRow::index_error),
                                             column("updated_at", &MemoryItemRow::updated_at)};
};

}  // namespace tarsk::core
