#pragma once

// The conversation commands of the sidebar and the conversation settings.
//
//   create_conversation {title, modelId, providerId, systemPrompt?}  -> Conversation
//   update_conversation {id, input}                                  -> Conversation
//   get_conversation_snapshot {id}                                   -> Conversation
//   list_conversations {} / list_archived_conversations {}           -> [Conversation]
//   toggle_pin_conversation {id} / toggle_archive_conversation {id}  -> Conversation
//   set_conversation_tab_pinned {id, pinned}                         -> Conversation
//   search_conversations {query}               -> [{conversation, matched_message_preview}]
//   branch_conversation {conversationId, untilMessageId, asChild, title?} -> Conversation
//   delete_conversation {id}                                         -> null
//   reorder_conversations {categoryId?, conversationIds}             -> null
//
// delete_conversation first raises the cancel flag of every reply still
// streaming into the conversation; it and branch_conversation hold the
// stored-file lock while they run.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> conversation_commands();

}  // namespace tarsk::app
