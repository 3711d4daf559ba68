#pragma once

// The commands that read a conversation's messages for the interface:
//
//   list_messages {conversationId}                          -> [Message]
//   list_messages_page {conversationId, limit?=10, beforeMessageId?}
//                                                           -> MessagePage
//   list_messages_window {conversationId, anchorMessageId, beforeLimit?=4,
//                         afterLimit?=8}                    -> MessagePageInfo
//   list_messages_after {conversationId, afterMessageId, limit?=10}
//                                                           -> MessagePageInfo
//   list_message_summaries {conversationId}                 -> [MessageSummary]
//   get_conversation_stats {conversationId}                 -> ConversationStats
//   export_conversation {conversationId, format}            -> text
//
// Every message leaves prepared for the interface (stored inline images as
// media URLs); the three paged listings then check that no inline data is
// left, and fail with the check's text when some is. Unknown conversation
// ids give empty listings and zero figures; only the export refuses them.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> message_reading_commands();

}  // namespace tarsk::app
