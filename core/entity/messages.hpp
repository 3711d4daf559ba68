/*
 * Describes one row of the message table as it is stored, before any interpretation. The struct
 * keeps raw text and integers, and the EntityDef specialization pairs each column with its member.
 * message_from_model later takes such a row and produces the parsed record.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One stored message. `attachments` (read it with `parse_message_attachments`)
// and `tool_calls_json` hold JSON text that the row does not parse; `role` and
// `status` are stored as given, their value sets are checked by the store.
struct MessageRow {
  std::string id;
  std::string conversation_id;
  std::string role;
  std::string content;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  // The three token counts are 64 bits wide here, while message_from_model narrows them to 32
  // bits, so larger values survive only in the row.
  std::optional<std::int64_t> token_count;
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  // Not optional, unlike tool_calls_json: message_from_model parses this text for every row, and
  // text it cannot read fails the conversion.
  std::string attachments;
  std::optional<std::string> thinking;
  std::int64_t created_at = 0;
  std::optional<std::string> branch_id;
  std::optional<std::string> parent_message_id;
  std::int32_t version_index = 0;
  // An integer instead of a bool. With the default of 0, a row whose flag was never set converts
  // to an inactive message.
  std::int32_t is_active = 0;
  std::optional<std::string> tool_calls_json;
  std::optional<std::string> tool_call_id;
  std::string status;
  std::optional<double> tokens_per_second;
  std::optional<std::int64_t> first_token_latency_ms;
};

template <>
struct entity::EntityDef<MessageRow> {
  static constexpr std::string_view table = "messages";
  static constexpr std::size_t key_columns = 1;
  // Every member of the struct is listed, branch_id included, although the conversion to a message
  // record does not carry it over.
  static constexpr auto columns =
      std::tuple{column("id", &MessageRow::id),
                 column("conversation_id", &MessageRow::conversation_id),
                 column("role", &MessageRow::role),
                 column("content", &MessageRow::content),
                 column("provider_id", &MessageRow::provider_id),
                 column("model_id", &MessageRow::model_id),
                 column("token_count", &MessageRow::token_count),
                 column("prompt_tokens", &MessageRow::prompt_tokens),
                 column("completion_tokens", &MessageRow::completion_tokens),
                 column("attachments", &MessageRow::attachments),
                 column("thinking", &MessageRow::thinking),
                 column("created_at", &MessageRow::created_at),
                 column("branch_id", &MessageRow::branch_id),
                 column("parent_message_id", &MessageRow::parent_message_id),
                 column("version_index", &MessageRow::version_index),
                 column("is_active", &MessageRow::is_active),
                 column("tool_calls_json", &MessageRow::tool_calls_json),
                 column("tool_call_id", &MessageRow::tool_call_id),
                 column("status", &MessageRow::status),
                 column("tokens_per_second", &MessageRow::tokens_per_second),
                 column("first_token_latency_ms", &MessageRow::first_token_latency_ms)};
};

}  // namespace tarsk::core
