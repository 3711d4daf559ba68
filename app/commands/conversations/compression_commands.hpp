#pragma once

// The compression commands of a smart_summary conversation.
//
//   compress_context {conversationId}         -> ConversationSummary
//       summarises the messages before the keep-last-N window now, merging
//       the stored summary when the range continues it; emits
//       conversation:compressed first
//   retry_compression {conversationId}        -> ConversationSummary
//       asks the model again for the summary of the stored source text and
//       rewrites the text in place; emits conversation:summary-updated
//   get_compression_summary {conversationId}  -> ConversationSummary | null
//   delete_compression {conversationId}       -> null
//       removes the summary and every compressed marker (clear markers stay)

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> compression_commands();

}  // namespace tarsk::app
