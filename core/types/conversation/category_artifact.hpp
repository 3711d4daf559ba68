#pragma once

// A conversation category (a folder of the conversation list with the
// defaults it offers) and an artifact (a document kept with a conversation),
// as the store hands them out, with their JSON forms for the interface.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tarsk::core {

struct ConversationCategory {
  std::string id;
  std::string name;
  std::optional<std::string> icon_type;
  std::optional<std::string> icon_value;
  std::optional<std::string> system_prompt;
  std::optional<std::string> default_provider_id;
  std::optional<std::string> default_model_id;
  std::optional<double> default_temperature;
  std::optional<std::int64_t> default_max_tokens;
  std::optional<double> default_top_p;
  std::optional<double> default_frequency_penalty;
  std::int32_t sort_order = 0;
  bool is_collapsed = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const ConversationCategory&) const = default;
};

struct Artifact {
  std::string id;
  std::string conversation_id;
  std::string kind;
  std::string title;
  std::string content;
  std::string format;
  bool pinned = false;
  std::string updated_at;  // as stored: "YYYY-MM-DD HH:MM:SS", UTC

  bool operator==(const Artifact&) const = default;
};

// The category with its field names as keys, in field order, null for the
// missing optional values.
nlohmann::ordered_json category_to_json(const ConversationCategory& category);
// The artifact with the keys id, conversationId, kind, title, content,
// format, pinned, updatedAt.
nlohmann::ordered_json artifact_to_json(const Artifact& artifact);

}  // namespace tarsk::core
