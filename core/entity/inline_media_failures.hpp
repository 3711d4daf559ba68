#pragma once

#include <cstdint>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// A message whose inline images could not be moved into stored files; at
// most one row per message.
struct InlineMediaFailureRow {
  std::string message_id;
  std::string content_hash;  // SHA-256 of the content at the failure, lower-case hex
  std::string error;
  std::int64_t updated_at = 0;  // Unix seconds
};

template <>
struct entity::EntityDef<InlineMediaFailureRow> {
  static constexpr std::string_view table = "inline_media_failures";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("message_id", &InlineMediaFailureRow::message_id),
                 column("content_hash", &InlineMediaFailureRow::content_hash),
                 column("error", &InlineMediaFailureRow::error),
                 column("updated_at", &InlineMediaFailureRow::updated_at)};
};

}  // namespace tarsk::core
