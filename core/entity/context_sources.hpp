/*
 * Describes the context_sources table as data: a plain record for one row, and the EntityDef
 * specialisation through which the generic operations in entity.hpp build their SQL and decode
 * results.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One source attached to a conversation.
struct ContextSourceRow {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> message_id;
  std::string type;  // chosen by the interface, stored unchanged
  std::string ref_id;
  std::string title;
  // A whole-record insert writes this 0; the column default applies only when an insert leaves the
  // column unmarked.
  std::int32_t enabled = 0;  // column default 1
  std::optional<std::string> summary;
};

template <>
struct entity::EntityDef<ContextSourceRow> {
  static constexpr std::string_view table = "context_sources";
  // The first listed column, `id`, is the whole key, so find_by_id and delete_by_id take one
  // value.
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &ContextSourceRow::id),
                 column("conversation_id", &ContextSourceRow::conversation_id),
                 column("message_id", &ContextSourceRow::message_id),
                 column("type", &ContextSourceRow::type),
                 column("ref_id", &ContextSourceRow::ref_id),
                 column("title", &ContextSourceRow::title),
                 column("enabled", &ContextSourceRow::enabled),
                 column("summary", &ContextSourceRow::summary)};
};

}  // namespace tarsk::core
