#pragma once

// The conversion of stored `messages` rows into message records
// (core/types/conversation/message.hpp).

#include <vector>

#include "core/entity/messages.hpp"
#include "core/error.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::core {

// Builds the record from a row: the role parsed leniently, the attachments
// read (Validation "Invalid message attachments JSON: …" when they are not a
// JSON array of attachments), the token counts cut to their low 32 bits,
// is_active true exactly when the stored value is 1; branch_id is dropped.
Result<Message> message_from_model(MessageRow row);
// Converts every row in order; the first failure is the result.
Result<std::vector<Message>> messages_from_models(std::vector<MessageRow> rows);

}  // namespace tarsk::core
