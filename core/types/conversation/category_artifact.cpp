#include "core/types/conversation/category_artifact.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/value.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using base::json::optional_json;

}  // namespace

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

Json category_to_json(const ConversationCategory& c) {
  Json out = Json::object();
  out["id"] = c.id;
  out["name"] = c.name;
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
  out["updatedAt"] = a.updated_at;
  return out;
}

}  // namespace tarsk::core
