/*
 * Lets the record type StoredFile serve directly as the row of its table, so no conversion step
 * stands between them.
 */
#pragma once

#include "core/entity/entity.hpp"
#include "core/types/stored_file.hpp"

namespace tarsk::core {

// A row of `stored_files` is the stored-file record itself.
using StoredFileRow = StoredFile;

// The alias names the same type, so this specializes EntityDef for StoredFile itself. Renaming a
// listed member in that type means changing its pointer here.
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
