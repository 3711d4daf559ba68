#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// A branch point taken from a message. `created_at` is a text timestamp,
// "%Y-%m-%d %H:%M:%S" in UTC, the same form as the schema's default.
struct ConversationBranchRow {
  std::string id;
  std::string conversation_id;
  std::string parent_message_id;
  std::string branch_label;
  std::int32_t branch_index = 0;
  std::optional<std::string> compared_message_ids_json;
  std::string created_at;
};

template <>
struct entity::EntityDef<ConversationBranchRow> {
  static constexpr std::string_view table = "conversation_branches";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns = std::tuple{
      column("id", &ConversationBranchRow::id),
      column("conversation_id", &ConversationBranchRow::conversation_id),
      column("parent_message_id", &ConversationBranchRow::parent_message_id),
      column("branch_label", &ConversationBranchRow::branch_label),
      column("branch_index", &ConversationBranchRow::branch_index),
      column("compared_message_ids_json", &ConversationBranchRow::compared_message_ids_json),
      column("created_at", &ConversationBranchRow::created_at)};
};

}  // namespace tarsk::core
