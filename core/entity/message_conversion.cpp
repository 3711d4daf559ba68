/*
 * Turns stored message rows into message records, moving the text out of rows taken by value. The
 * list conversion runs the single-row one on each element, and unreadable attachments are the
 * failure passed up to the caller.
 */
#include "core/entity/message_conversion.hpp"

#include <cstdint>
#include <utility>

namespace tarsk::core {
namespace {

// An absent count stays absent instead of becoming 0. The unsigned casts wrap: 4294967301 gives 5
// and -1 gives 4294967295.
std::optional<std::uint32_t> low_32_bits(const std::optional<std::int64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value));
}

}  // namespace

Result<Message> message_from_model(MessageRow row) {
  // Parsed before anything is moved out of the row, so a failure returns without a half-filled
  // record.
  auto attachments = parse_message_attachments(row.attachments);
  if (!attachments) return std::unexpected(std::move(attachments).error());
  Message message;
  message.id = std::move(row.id);
  message.conversation_id = std::move(row.conversation_id);
  message.role = parse_message_role(row.role);
  message.content = std::move(row.content);
  message.provider_id = std::move(row.provider_id);
  message.model_id = std::move(row.model_id);
  message.token_count = low_32_bits(row.token_count);
  message.prompt_tokens = low_32_bits(row.prompt_tokens);
  message.completion_tokens = low_32_bits(row.completion_tokens);
  message.attachments = std::move(*attachments);
  message.thinking = std::move(row.thinking);
  message.created_at = row.created_at;
  message.parent_message_id = std::move(row.parent_message_id);
  message.version_index = row.version_index;
  // Stored 2 or -1 reads as inactive, since only 1 counts.
  message.is_active = row.is_active == 1;
  message.tool_calls_json = std::move(row.tool_calls_json);
  message.tool_call_id = std::move(row.tool_call_id);
  message.status = std::move(row.status);
  message.tokens_per_second = row.tokens_per_second;
  message.first_token_latency_ms = row.first_token_latency_ms;
  return message;
}

Result<std::vector<Message>> messages_from_models(std::vector<MessageRow> rows) {
  std::vector<Message> messages;
  messages.reserve(rows.size());
  for (auto& row : rows) {
    auto message = message_from_model(std::move(row));
    // Records already converted are discarded with the local vector; no partial list is returned.
    if (!message) return std::unexpected(std::move(message).error());
    messages.push_back(std::move(*message));
  }
  return messages;
}

}  // namespace tarsk::core
