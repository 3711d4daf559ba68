/*
 * Turns categories and artifacts into JSON objects for the interface. Both functions fill an
 * ordered object, so keys come out in the order they are assigned here; categories use snake_case
 * keys and artifacts camelCase ones.
 */
#include "core/types/conversation/category_artifact.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/value.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using base::json::optional_json;

}  // namespace

Json category_to_json(const ConversationCategory& c) {
  Json out = Json::object();
  out["id"] = c.id;
  out["name"] = c.name;
  // A missing optional value is written as null instead of being skipped, so the set of keys is
  // the same for every category.
  out["icon_type"] = optional_json(c.icon_type);
  out["icon_value"] = optional_json(c.icon_value);
  out["system_prompt"] = optional_json(c.system_prompt);
  out["default_provider_id"] = optional_json(c.default_provider_id);
  out["default_model_id"] = optional_json(c.default_model_id);
  out["default_temperature"] = optional_json(c.default_temperature);
  out["default_max_tokens"] = optional_json(c.default_max_tokens);
  out["default_top_p"] = optional_json(c.default_top_p);
  out["default_frequency_penalty"] = optional_json(c.default_frequency_penalty);
  out["sort_order"] = c.sort_order;
  out["is_collapsed"] = c.is_collapsed;
  out["created_at"] = c.created_at;
  out["updated_at"] = c.updated_at;
  return out;
}

Json artifact_to_json(const Artifact& a) {
  Json out = Json::object();
  out["id"] = a.id;
  out["conversationId"] = a.conversation_id;
  out["kind"] = a.kind;
  out["title"] = a.title;
  out["content"] = a.content;
  out["format"] = a.format;
  out["pinned"] = a.pinned;
  // Passed on as the stored text, unlike the category times, which are integers.
  out["updatedAt"] = a.updated_at;
  return out;
}

}  // namespace tarsk::core
