/*
 * Carries a row of the conversations table exactly as stored, with flags as integers and choices
 * and lists as text. Stores load and write it through the column list below and the operations of
 * entity.hpp. Reading it checks only storage classes, NULLs and integer ranges; the meaning of the
 * values is checked later, when conversation_from_model turns the row into a Conversation.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace tarsk::core {

// One conversation. Flags are 0 or 1 (any non-zero reads as true); the id
// lists, `workspace_snapshot_json` and `multi_model_targets_json` hold JSON
// text that the row does not parse, and no value set is checked here. The
// table's legacy `app_id` column is not part of the record.
struct ConversationRow {
  std::string id;
  std::string title;
  std::string model_id;
  std::string provider_id;
  std::optional<std::string> system_prompt;
  // Kept as a 64-bit real here, like the two other sampling values below; the conversion to the
  // record narrows them to 32-bit floats.
  std::optional<double> temperature;
  std::optional<std::int64_t> max_tokens;
  std::optional<double> top_p;
  std::optional<double> frequency_penalty;
  std::int32_t search_enabled = 0;
  std::optional<std::string> search_provider_id;
  std::optional<std::int64_t> thinking_budget;
  std::optional<std::string> thinking_level;
  // Required text, like the two lists after it: a NULL fails the decoding of the row, and text
  // that does not decode as a preference makes the conversion report corrupted contents.
  std::string enabled_mcp_server_ids;
  std::string enabled_knowledge_base_ids;
  std::string enabled_memory_namespace_ids;
  // A stored value outside the 32-bit range is a decoding error, not a wrapped number.
  std::int32_t message_count = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int32_t is_pinned = 0;
  std::int32_t is_archived = 0;
  std::string workspace_snapshot_json;
  std::optional<std::string> active_branch_id;
  std::optional<std::string> active_artifact_id;
  std::int32_t research_mode = 0;
  std::int32_t context_compression = 0;
  // None leaves the record without an override. The text is matched against the known strategies
  // only on conversion, where an unknown one refuses the whole conversation.
  std::optional<std::string> context_strategy_override;
  // For this limit and the next, none is accepted but a negative number makes the conversion fail
  // with a message naming the column.
  std::optional<std::int32_t> context_message_limit;
  std::optional<std::int32_t> compression_keep_last_n;
  std::optional<std::string> multi_model_display_mode_override;
  // Not optional, so a new row that is written whole must be given text here that the targets
  // parser accepts, or the conversation cannot be converted when it is read back.
  std::string multi_model_targets_json;
  std::string multi_model_continuation_mode;
  std::optional<std::string> category_id;
  std::optional<std::string> parent_conversation_id;
  std::int32_t sort_order = 0;
  std::string mode;
  // None is distinct from position 0, so code that writes this field must not use 0 to mean
  // absent.
  std::optional<std::int32_t> tab_pin_order;
};

// Lists the 37 columns in member order. Two limits in entity.hpp bound the list: Active keeps its
// marks in 64 bits, and insert_many binds 256 rows at a time, here 37 * 256 = 9472 parameters of
// the 32766 allowed.
template <>
struct entity::EntityDef<ConversationRow> {
  static constexpr std::string_view table = "conversations";
  // Counts from the front of the list, so `id` must stay the first entry; with another column
  // there, lookups, updates and deletes would match on that one.
  static constexpr std::size_t key_columns = 1;
  static constexpr auto columns = std::tuple{
      column("id", &ConversationRow::id),
      column("title", &ConversationRow::title),
      column("model_id", &ConversationRow::model_id),
      column("provider_id", &ConversationRow::provider_id),
      column("system_prompt", &ConversationRow::system_prompt),
      column("temperature", &ConversationRow::temperature),
      column("max_tokens", &ConversationRow::max_tokens),
      column("top_p", &ConversationRow::top_p),
      column("frequency_penalty", &ConversationRow::frequency_penalty),
      column("search_enabled", &ConversationRow::search_enabled),
      column("search_provider_id", &ConversationRow::search_provider_id),
      column("thinking_budget", &ConversationRow::thinking_budget),
      column("thinking_level", &ConversationRow::thinking_level),
      column("enabled_mcp_server_ids", &ConversationRow::enabled_mcp_server_ids),
      column("enabled_knowledge_base_ids", &ConversationRow::enabled_knowledge_base_ids),
      column("enabled_memory_namespace_ids", &ConversationRow::enabled_memory_namespace_ids),
      column("message_count", &ConversationRow::message_count),
      column("created_at", &ConversationRow::created_at),
      column("updated_at", &ConversationRow::updated_at),
      column("is_pinned", &ConversationRow::is_pinned),
      column("is_archived", &ConversationRow::is_archived),
      column("workspace_snapshot_json", &ConversationRow::workspace_snapshot_json),
      column("active_branch_id", &ConversationRow::active_branch_id),
      column("active_artifact_id", &ConversationRow::active_artifact_id),
      column("research_mode", &ConversationRow::research_mode),
      column("context_compression", &ConversationRow::context_compression),
      column("context_strategy_override", &ConversationRow::context_strategy_override),
      column("context_message_limit", &ConversationRow::context_message_limit),
      column("compression_keep_last_n", &ConversationRow::compression_keep_last_n),
      column("multi_model_display_mode_override",
             &ConversationRow::multi_model_display_mode_override),
      column("multi_model_targets_json", &ConversationRow::multi_model_targets_json),
      column("multi_model_continuation_mode", &ConversationRow::multi_model_continuation_mode),
      column("category_id", &ConversationRow::category_id),
      column("parent_conversation_id", &ConversationRow::parent_conversation_id),
      column("sort_order", &ConversationRow::sort_order),
      column("mode", &ConversationRow::mode),
      column("tab_pin_order", &ConversationRow::tab_pin_order)};
};

}  // namespace tarsk::core
