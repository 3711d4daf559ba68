#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One file kept under the documents root by the file store.
struct StoredFileRow {
  std::string id;
  std::string hash;  // SHA-256 of the bytes, 64 lower-case hex digits
  std::string original_name;
  std::string mime_type;  // column default "application/octet-stream"
  std::int64_t size_bytes = 0;
  std::string storage_path;  // relative to the documents root, with '/'
  std::optional<std::string> conversation_id;
  // Left unset on insert: "%Y-%m-%d %H:%M:%S" UTC from the column default.
  std::string created_at;
};

template <>
struct entity::EntityDef<StoredFileRow> {
  static constexpr std::string_view table = "stored_files";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &StoredFileRow::id),
                 column("hash", &StoredFileRow::hash),
                 column("original_name", &StoredFileRow::original_name),
                 column("mime_type", &StoredFileRow::mime_type),
                 column("size_bytes", &StoredFileRow::size_bytes),
                 column("storage_path", &StoredFileRow::storage_path),
                 column("conversation_id", &StoredFileRow::conversation_id),
                 column("created_at", &StoredFileRow::created_at)};
};

}  // namespace tarsk::core
