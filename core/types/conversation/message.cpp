/*
 * Turns message roles into text and back, and builds the JSON sent for a message or a list of
 * messages. message_to_json writes one object, taking the role text from message_role_text, and
 * messages_to_json collects such objects in the order given. No state is kept between calls.
 */
#include "core/types/conversation/message.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

#include "base/json/value.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using base::json::optional_json;

}  // namespace

std::string_view message_role_text(MessageRole role) {
  switch (role) {
    case MessageRole::system:
      return "system";
    case MessageRole::user:
      return "user";
    case MessageRole::assistant:
      return "assistant";
    case MessageRole::tool:
      return "tool";
  }
  // Reached just for a value outside the enumerators; it gives the same role that
  // parse_message_role falls back to.
  return "assistant";
}

MessageRole parse_message_role(std::string_view text) {
  if (text == "user") return MessageRole::user;
  if (text == "tool") return MessageRole::tool;
  if (text == "system") return MessageRole::system;
  return MessageRole::assistant;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output.
nlohmann::ordered_json message_to_json(const Message& message) {
  Json object = Json::object();
  object["id"] = message.id;
  object["conversation_id"] = message.conversation_id;
  object["role"] = message_role_text(message.role);
  object["content"] = message.content;
  object["provider_id"] = optional_json(message.provider_id);
  object["model_id"] = optional_json(message.model_id);
  object["token_count"] = optional_json(message.token_count);
  object["prompt_tokens"] = optional_json(message.prompt_tokens);
  object["completion_tokens"] = optional_json(message.completion_tokens);
  object["attachments"] = attachments_to_json(message.attachments);
  object["thinking"] = optional_json(message.thinking);
  object["created_at"] = message.created_at;
  object["parent_message_id"] = optional_json(message.parent_message_id);
  object["version_index"] = message.version_index;
  object["is_active"] = message.is_active;
  object["tool_calls_json"] = optional_json(message.tool_calls_json);
  object["tool_call_id"] = optional_json(message.tool_call_id);
  object["status"] = message.status;
  // A NaN or infinity stored in the tree would remain a number there, so is_null() would be false;
  // the check makes it a real null.
  if (message.tokens_per_second && std::isfinite(*message.tokens_per_second)) {
    object["tokens_per_second"] = *message.tokens_per_second;
  } else {
    object["tokens_per_second"] = nullptr;
  }
  object["first_token_latency_ms"] = optional_json(message.first_token_latency_ms);
  return object;
}

nlohmann::ordered_json messages_to_json(const std::vector<Message>& messages) {
  // Starting from array() makes an empty list come out as [] and not null.
  Json array = Json::array();
  for (const auto& message : messages) array.push_back(message_to_json(message));
  return array;
}

}  // namespace tarsk::core
