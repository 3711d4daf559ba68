/*
 * Maps the conversation_summaries table to a plain record. The generic operations of entity.hpp
 * walk the column list below to write the SQL and to fill or bind each member; this record itself
 * checks nothing.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// The context-compression summary of a conversation. A null `source_text`
// marks a summary made before the source was kept, which cannot be retried.
struct ConversationSummaryRow {
  std::string id;
  std::string conversation_id;
  std::string summary_text;
  // Optional, so a summary can be stored without naming a message.
  std::optional<std::string> compressed_until_message_id;
  std::optional<std::string> source_text;
  // None means no count was stored, which is not the same as a count of 0.
  std::optional<std::int64_t> token_count;
  std::optional<std::string> model_used;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

template <>
struct entity::EntityDef<ConversationSummaryRow> {
  static constexpr std::string_view table = "conversation_summaries";
  // The summary is keyed by its own `id`; finding one by conversation takes a `where` condition on
  // `conversation_id`.
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns = std::tuple{
      column("id", &ConversationSummaryRow::id),
      column("conversation_id", &ConversationSummaryRow::conversation_id),
      column("summary_text", &ConversationSummaryRow::summary_text),
      column("compressed_until_message_id", &ConversationSummaryRow::compressed_until_message_id),
      column("source_text", &ConversationSummaryRow::source_text),
      column("token_count", &ConversationSummaryRow::token_count),
      column("model_used", &ConversationSummaryRow::model_used),
      column("created_at", &ConversationSummaryRow::created_at),
      column("updated_at", &ConversationSummaryRow::updated_at)};
};

}  // namespace tarsk::core
