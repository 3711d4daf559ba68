/*
 * Turns stored category and artifact rows into their records by copying field after field, with no
 * check and no way to fail. Both functions take the row by value and move its strings out, so a
 * caller that passes its row with std::move avoids copying long text such as an artifact's
 * content.
 */
#include "core/entity/category_artifact_conversion.hpp"

#include <utility>

namespace tarsk::core {

ConversationCategory category_from_model(ConversationCategoryRow row) {
  ConversationCategory c;
  c.id = std::move(row.id);
  c.name = std::move(row.name);
  c.icon_type = std::move(row.icon_type);
  c.icon_value = std::move(row.icon_value);
  c.system_prompt = std::move(row.system_prompt);
  c.default_provider_id = std::move(row.default_provider_id);
  c.default_model_id = std::move(row.default_model_id);
  c.default_temperature = row.default_temperature;
  c.default_max_tokens = row.default_max_tokens;
  c.default_top_p = row.default_top_p;
  c.default_frequency_penalty = row.default_frequency_penalty;
  c.sort_order = row.sort_order;
  // The flag is an integer in the row; 1, 2 and -1 all become true, only 0 becomes false.
  c.is_collapsed = row.is_collapsed != 0;
  c.created_at = row.created_at;
  c.updated_at = row.updated_at;
  return c;
}

Artifact artifact_from_model(ArtifactRow row) {
  Artifact a;
  a.id = std::move(row.id);
  a.conversation_id = std::move(row.conversation_id);
  a.kind = std::move(row.kind);
  a.title = std::move(row.title);
  a.content = std::move(row.content);
  a.format = std::move(row.format);
  a.pinned = row.pinned != 0;
  a.updated_at = std::move(row.updated_at);
  return a;
}

}  // namespace tarsk::core
