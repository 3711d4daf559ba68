#pragma once

// The stored messages that form the history of a reply being prepared.
//
// "selected": every model sees the versions the user selected (the active
// ones) and all tool steps. "per_model": every version is read and
// select_model_history decides, per user message, which version the target
// model sees and which tool steps go with it. Turning the list into provider
// messages and fitting it to the context window happen later.

#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/types/conversation/conversation.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::core {

// The history of a conversation in conversation order (message_order.hpp).
// The target ids are used by "per_model" only; there, inactive user and
// system messages are not read, every version is.
Result<std::vector<Message>> list_history_messages(base::sqlite::Connection& conn,
                                                   std::string_view conversation_id,
                                                   MultiModelContinuationMode mode,
                                                   std::string_view target_provider_id,
                                                   std::string_view target_model_id);

// Chooses for every user message at most one version, by the first rule with
// a candidate:
//   1. the target's provider and model, status not "error", active;
//   2. the target's provider and model, status "complete";
//   3. the target's provider and model, status "partial";
//   4. any model, active, status not "error";
// the greatest by version_index, created_at, id among that rule's candidates.
// Chosen versions become active, all others inactive (they stay in the list).
// A tool-call step (assistant, version_index -1) of the chosen version's
// parent, provider and model survives only when its tool call ids are
// distinct, not empty and all among the ids of the ":::mcp " tool blocks in
// the chosen version's content; other steps are removed, with the tool
// results whose parent is not a surviving step.
std::vector<Message> select_model_history(std::vector<Message> messages,
                                          std::string_view target_provider_id,
                                          std::string_view target_model_id);

}  // namespace tarsk::core
