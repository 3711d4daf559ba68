#pragma once

// A stored message as the store hands it to commands, events and the history
// builders, and its JSON form for the interface.
//
// Version model kept by every writer of messages:
//   - user and system messages have no parent and version_index 0;
//   - the replies to one user message are the assistant rows whose parent is
//     that message and whose version_index is 0 or more (their slot, unique
//     per parent); exactly one of them is active;
//   - the intermediate steps of a tool-using reply have version_index -1: an
//     assistant step with its tool_calls_json (parent: the user message) and
//     the tool results (parent: the assistant step). Their is_active flag does
//     not decide whether they belong to a history.
// Messages of a conversation are ordered by created_at, then with a reply
// version right after its user message within a second, then rowid
// (core/repo/conversation/message_order.hpp).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types/attachment.hpp"

namespace tarsk::core {

enum class MessageRole { system, user, assistant, tool };

// "system", "user", "assistant", "tool".
std::string_view message_role_text(MessageRole role);
// Exactly "user", "tool" or "system" give those roles; every other text
// ("assistant", "Assistant", "bot", "") reads as an assistant message.
MessageRole parse_message_role(std::string_view text);

// Status texts of a message row.
inline constexpr std::string_view kMessageStatusPartial = "partial";
inline constexpr std::string_view kMessageStatusComplete = "complete";
inline constexpr std::string_view kMessageStatusError = "error";

struct Message {
  std::string id;
  std::string conversation_id;
  MessageRole role = MessageRole::user;
  std::string content;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::uint32_t> token_count;
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::vector<Attachment> attachments;
  std::optional<std::string> thinking;
  std::int64_t created_at = 0;
  std::optional<std::string> parent_message_id;
  std::int32_t version_index = 0;
  bool is_active = true;
  std::optional<std::string> tool_calls_json;
  std::optional<std::string> tool_call_id;
  std::string status;
  std::optional<double> tokens_per_second;
  std::optional<std::int64_t> first_token_latency_ms;

  bool operator==(const Message&) const = default;
};

// The JSON object sent to the interface: the twenty fields as snake_case keys
// in record order, every key present, absent values null; a tokens_per_second
// that is not finite is null.
nlohmann::ordered_json message_to_json(const Message& message);
// A JSON array of messages in list order.
nlohmann::ordered_json messages_to_json(const std::vector<Message>& messages);

}  // namespace tarsk::core
