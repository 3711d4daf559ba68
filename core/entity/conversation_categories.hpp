/*
 * Holds one row of conversation_categories and the column list that ties it to the table. The
 * generic layer in entity.hpp selects, inserts and updates through that list, and
 * category_from_model then turns a loaded row into the record the rest of the program uses.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// A folder of the conversation list with the defaults it offers its
// conversations. `is_collapsed` is a flag (0 or 1).
struct ConversationCategoryRow {
  std::string id;
  std::string name;
  // The optional fields from here on read NULL as none and write none as NULL; a NULL in a plain
  // field is a decoding error instead.
  std::optional<std::string> icon_type;
  std::optional<std::string> icon_value;
  std::optional<std::string> system_prompt;
  std::optional<std::string> default_provider_id;
  std::optional<std::string> default_model_id;
  // A whole number stored as INTEGER is accepted too, so a stored 1 reads as 1.0.
  std::optional<double> default_temperature;
  std::optional<std::int64_t> default_max_tokens;
  std::optional<double> default_top_p;
  std::optional<double> default_frequency_penalty;
  std::int32_t sort_order = 0;
  std::int32_t is_collapsed = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

template <>
struct entity::EntityDef<ConversationCategoryRow> {
  static constexpr std::string_view table = "conversation_categories";
  static constexpr std::size_t key_columns = 1;
  // A member missing from this list would be neither read nor written, and no compile error would
  // point it out.
  static constexpr auto columns = std::tuple{
      column("id", &ConversationCategoryRow::id),
      column("name", &ConversationCategoryRow::name),
      column("icon_type", &ConversationCategoryRow::icon_type),
      column("icon_value", &ConversationCategoryRow::icon_value),
      column("system_prompt", &ConversationCategoryRow::system_prompt),
      column("default_provider_id", &ConversationCategoryRow::default_provider_id),
      column("default_model_id", &ConversationCategoryRow::default_model_id),
      column("default_temperature", &ConversationCategoryRow::default_temperature),
      column("default_max_tokens", &ConversationCategoryRow::default_max_tokens),
      column("default_top_p", &ConversationCategoryRow::default_top_p),
      column("default_frequency_penalty", &ConversationCategoryRow::default_frequency_penalty),
      column("sort_order", &ConversationCategoryRow::sort_order),
      column("is_collapsed", &ConversationCategoryRow::is_collapsed),
      column("created_at", &ConversationCategoryRow::created_at),
      column("updated_at", &ConversationCategoryRow::updated_at)};
};

}  // namespace tarsk::core
