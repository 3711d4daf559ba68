/*
 * Maps the drawing_images table to a record, one row per image, with `generation_id` linking it to
 * its job. A job can have several rows, since the key is the image's own `id`; the operations of
 * entity.hpp use the list below to read and write them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One image a drawing job produced.
struct DrawingImageRow {
  std::string id;
  std::string generation_id;
  std::string stored_file_id;
  std::string storage_path;  // the stored file's relative path
  std::string mime_type;
  // Width and height are separately optional: none means the size was not recorded, so callers
  // must test before using either.
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::string> revised_prompt;
  std::int64_t created_at = 0;  // Unix seconds
};

template <>
struct entity::EntityDef<DrawingImageRow> {
  static constexpr std::string_view table = "drawing_images";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &DrawingImageRow::id),
                 column("generation_id", &DrawingImageRow::generation_id),
                 column("stored_file_id", &DrawingImageRow::stored_file_id),
                 column("storage_path", &DrawingImageRow::storage_path),
                 column("mime_type", &DrawingImageRow::mime_type),
                 column("width", &DrawingImageRow::width),
                 column("height", &DrawingImageRow::height),
                 column("revised_prompt", &DrawingImageRow::revised_prompt),
                 column("created_at", &DrawingImageRow::created_at)};
};

}  // namespace tarsk::core
