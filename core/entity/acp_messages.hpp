#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// A user prompt or an agent's answer in a thread. `created_at` is UTC text,
// "%Y-%m-%d %H:%M:%S".
struct AcpMessageRow {
  std::string id;
  std::string thread_id;
  std::string role;  // one of acp_message_role
  // The prompt text, or the answer's transcript as the turn worker built it.
  std::string content;
  std::optional<std::string> status;  // one of acp_message_status
  // JSON array of attachment records, for prompts that carry files.
  std::optional<std::string> attachments_json;
  // JSON object written at the end of a turn ("duration_ms", "toolCalls").
  std::optional<std::string> meta_json;
  std::string created_at;
};

namespace acp_message_role {
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kAssistant = "assistant";
}  // namespace acp_message_role

namespace acp_message_status {
inline constexpr std::string_view kStreaming = "streaming";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kError = "error";
}  // namespace acp_message_status

template <>
struct entity::EntityDef<AcpMessageRow> {
  static constexpr std::string_view table = "acp_messages";
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns =
      std::tuple{column("id", &AcpMessageRow::id),
                 column("thread_id", &AcpMessageRow::thread_id),
                 column("role", &AcpMessageRow::role),
                 column("content", &AcpMessageRow::content),
                 column("status", &AcpMessageRow::status),
                 column("attachments_json", &AcpMessageRow::attachments_json),
                 column("meta_json", &AcpMessageRow::meta_json),
                 column("created_at", &AcpMessageRow::created_at)};
};

}  // namespace tarsk::core
