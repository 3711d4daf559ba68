#pragma once

#include <cstdint>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// A document extracted from a conversation. `kind` and `format` are stored as
// the interface sends them; `updated_at` is a text timestamp,
// "%Y-%m-%d %H:%M:%S" in UTC, so text order is time order.
struct ArtifactRow {
  std::string id;
  std::string conversation_id;
  std::string kind;
  std::string title;
  std::string content;
  std::string format;
  std::int32_t pinned = 0;
  std::string updated_at;
};

template <>
struct entity::EntityDef<ArtifactRow> {
  static constexpr std::string_view table = "artifacts";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &ArtifactRow::id),
                 column("conversation_id", &ArtifactRow::conversation_id),
                 column("kind", &ArtifactRow::kind),
                 column("title", &ArtifactRow::title),
                 column("content", &ArtifactRow::content),
                 column("format", &ArtifactRow::format),
                 column("pinned", &ArtifactRow::pinned),
                 column("updated_at", &ArtifactRow::updated_at)};
};

}  // namespace tarsk::core
