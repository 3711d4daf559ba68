#pragma once

// The commands over the reply versions of user messages.
//
//   list_message_versions {conversationId, parentMessageId}          -> [Message]
//   list_message_versions_batch {conversationId, parentMessageIds}   -> {id: [Message]}
//   switch_message_version {conversationId, parentMessageId, messageId} -> null
//   delete_message_group {conversationId, userMessageId}             -> null
//
// delete_message_group holds the stored-file lock while it runs.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> message_version_commands();

}  // namespace tarsk::app
