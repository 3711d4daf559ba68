#pragma once

// The edit of one conversation: only what the input asks for changes, the
// derived columns are kept consistent (the summarising switch with the
// context strategy, the tab pin with archiving, the position in the
// container with pinning, archiving and the category), all in one
// transaction, and the conversation comes back as a fresh record.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/conversation/conversation.hpp"

namespace tarsk::core {

// What an update asks for. Two-state fields (std::optional): absent leaves
// the column as it is. Three-state fields (Tristate): absent leaves it, null
// clears it, a value sets it.
struct UpdateConversationInput {
  std::optional<std::string> title;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<bool> is_pinned;
  std::optional<bool> is_archived;
  std::optional<std::string> system_prompt;  // the empty text clears the column
  Tristate<double> temperature;
  Tristate<std::int64_t> max_tokens;
  Tristate<double> top_p;
  Tristate<double> frequency_penalty;
  std::optional<bool> search_enabled;
  Tristate<std::string> search_provider_id;
  Tristate<std::int64_t> thinking_budget;
  Tristate<std::string> thinking_level;
  std::optional<std::vector<std::string>> enabled_mcp_server_ids;
  std::optional<std::vector<std::string>> enabled_knowledge_base_ids;
  std::optional<std::vector<std::string>> enabled_memory_namespace_ids;
  // Ignored when context_strategy_override is given.
  std::optional<bool> context_compression;
  Tristate<ContextStrategy> context_strategy_override;
  Tristate<std::int64_t> context_message_limit;
  Tristate<std::int64_t> compression_keep_last_n;
  Tristate<MultiModelDisplayMode> multi_model_display_mode_override;
  std::optional<std::vector<MultiModelTarget>> multi_model_targets;
  std::optional<MultiModelContinuationMode> multi_model_continuation_mode;
  Tristate<std::string> category_id;
  Tristate<std::string> parent_conversation_id;
  std::optional<std::string> mode;

  bool operator==(const UpdateConversationInput&) const = default;
};

// Reads the update command's JSON object: snake_case keys, unknown keys
// ignored, a repeated key or a value of the wrong type refused with the
// reader's message. A two-state field is absent when its key is missing or
// null; a three-state field is absent when missing and cleared by null.
// Integers are read as signed 64-bit values, sampling values as doubles.
// An array of exactly 27 values reads as the fields in declaration order,
// null standing where the object form would write null.
base::json::ReadResult<UpdateConversationInput> read_update_conversation_input(
    const nlohmann::ordered_json& value);

// A three-state limit checked against [0, upper_bound]: absent and null pass
// through, a value outside the range is Validation "{column} must be an
// integer between 0 and {upper_bound}".
Result<Tristate<std::uint32_t>> validate_update_limit(const Tristate<std::int64_t>& value,
                                                      std::string_view column,
                                                      std::uint32_t upper_bound);

// Applies the input to the conversation in one transaction of its own and
// returns the conversation as stored afterwards. Reads the settings (for the
// default context strategy) only when the input clears the strategy.
//
// Errors: NotFound "Conversation {id}"; the conversion's error for a row
// with a bad stored preference, unless the input writes that column over;
// Validation for a limit out of range (context_message_limit 0..2147483647,
// compression_keep_last_n 0..1000, max_tokens 0..4294967295), for refused
// multi-model targets, and for a parent that is the conversation itself, one
// of its descendants or a conversation that does not exist; NotFound
// "ConversationCategory {id}" for a new category that does not exist;
// Validation "Too many conversations to assign sort order"; database errors.
// Nothing is written when it fails.
Result<Conversation> apply_conversation_update(const DbPool& pool, std::string_view id,
                                               const UpdateConversationInput& input);

}  // namespace tarsk::core
