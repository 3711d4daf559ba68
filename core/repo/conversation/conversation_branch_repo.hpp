#pragma once

// Branch points of a conversation (`conversation_branches`): a fork records
// the message it starts from under the label "Branch" and the next running
// index of the conversation; it copies nothing and changes no conversation.

#include <nlohmann/json_fwd.hpp>

#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/entity/conversation_branches.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// {"id", "conversationId", "parentMessageId", "branchLabel", "branchIndex",
//  "comparedMessageIdsJson" (the stored text or null), "createdAt"}
nlohmann::ordered_json conversation_branch_to_json(const ConversationBranchRow& row);

// The branches of a conversation by index; empty for an unknown id.
Result<std::vector<ConversationBranchRow>> list_branches(const DbPool& pool,
                                                         std::string_view conversation_id);

// Inserts the branch with index = the number of earlier forks of the
// conversation; the count and the insert are one transaction, so forks
// running at once get distinct indexes. A message that is not one of the
// conversation's is refused first (NotFound "Message {id}", or "Message {id}
// in conversation {conversation}"); an unknown conversation is refused by the
// table's reference (a database error). Nothing is written on a refusal.
Result<ConversationBranchRow> fork_conversation(const DbPool& pool,
                                                std::string_view conversation_id,
                                                std::string_view message_id);

}  // namespace tarsk::core
