#pragma once

// The conversion of a stored `conversations` row into the conversation record
// (core/types/conversation/conversation.hpp).
//
//   auto row = TRY(entity::find_by_id<ConversationRow>(conn, id));
//   Conversation conversation = TRY(conversation_from_model(std::move(*row)));

#include <optional>
#include <vector>

#include "core/entity/conversations.hpp"
#include "core/error.hpp"
#include "core/types/conversation/conversation.hpp"

namespace tarsk::core {

// Builds the record from one row. Checks, in this order, stopping at the
// first failure (all Validation):
//   "unsupported context strategy: {text}"
//   "Invalid negative {column} value in the conversations table: {value}"
//     (context_message_limit, then compression_keep_last_n)
//   "unsupported multi-model display mode: {text}"
//   "Invalid multi_model_targets_json in the conversations table: {reader message}"
//   the refusal of validate_multi_model_targets
//   "unsupported multi-model continuation mode: {text}"
// then the three enabled-source lists, whose corruption is a Database error
// "conversation preference JSON is invalid; database contents are corrupted".
// Reals are narrowed to 32-bit floats, `max_tokens` keeps its low 32 bits.
Result<Conversation> conversation_from_model(ConversationRow row);

// Converts rows in order. A row that cannot be converted is left out with a
// warning naming the conversation and the reason, so one bad row does not
// hide every other conversation.
std::vector<Conversation> conversations_from_models(std::vector<ConversationRow> rows);
// The same for one row (for rows read one by one): the record, or none
// after the warning.
std::optional<Conversation> readable_conversation(ConversationRow row);

}  // namespace tarsk::core
