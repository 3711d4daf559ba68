#pragma once

// The commands that edit, delete and clear stored messages, and the list of
// messages whose inline images could not be moved into stored files.
//
//   list_inline_media_diagnostics {conversationId?}       -> [InlineMediaDiagnostic]
//   update_message_content {id, content}                  -> Message
//   delete_message {id}                                   -> null
//   clear_conversation_messages {conversationId}          -> number of rows deleted
//   clear_conversation_first_rounds {conversationId, rounds} -> number of rows deleted
//
// Every message returned has been prepared for the interface (no inline
// image data). The deletions hold the stored-file lock while they run.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> message_commands();

}  // namespace tarsk::app
