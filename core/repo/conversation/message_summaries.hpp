#pragma once

// The outline of a conversation: one light entry per active user or
// assistant message, with a preview of at most 120 characters of its text.
// The preview is cut inside SQLite, so whole replies never leave the
// database for it, and inline image data in it is replaced by the
// placeholder before it goes anywhere.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::core {

struct MessageSummary {
  std::string id;
  MessageRole role = MessageRole::user;
  std::string content_preview;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::int64_t created_at = 0;
  std::optional<std::string> parent_message_id;
  bool operator==(const MessageSummary&) const = default;
};

// The summaries of the conversation's active user and assistant messages,
// in conversation order (message_order.hpp); the preview is the first 120 characters
// (not bytes) of the content with inline images masked. An unknown
// conversation gives an empty list. Database errors (a NULL id, role,
// content or created_at among them).
Result<std::vector<MessageSummary>> list_message_summaries(base::sqlite::Connection& conn,
                                                           std::string_view conversation_id);

// Fails when "data:image/" (any ASCII case) remains in id, content_preview,
// provider_id, model_id or parent_message_id, checked in that order:
//   "Message {id} cannot be returned over IPC: unresolved inline media
//    remains in {field}"
// with {id} "<unsafe-id>" when the id itself holds inline data.
std::expected<void, std::string> ensure_summary_has_no_inline_media(const MessageSummary& summary);

// "id", "role", "content_preview", "provider_id", "model_id", "created_at",
// "parent_message_id"; absent values null.
nlohmann::ordered_json message_summary_to_json(const MessageSummary& summary);

}  // namespace tarsk::core
