#pragma once

// The sources attached to a conversation.
//
//   list_context_sources {conversationId} -> [ContextSource] (in the database's order)
//   add_context_source {input}            -> ContextSource, enabled
//   toggle_context_source {id}            -> ContextSource after the switch
//   remove_context_source {id}            -> null
//
// `input` is CreateContextSourceInput {conversationId, messageId?, sourceType,
// refId, title, summary?}. A ContextSource is {"id", "conversationId",
// "messageId", "type", "refId", "title", "enabled", "summary"}, the two
// optional texts written as null when absent. An unknown id is "Not found:
// ContextSource {id}".

#include <nlohmann/json_fwd.hpp>

#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "core/repo/knowledge/knowledge_repo.hpp"

namespace tarsk::app {

std::vector<CommandSpec> context_source_commands();

nlohmann::ordered_json context_source_to_json(const core::ContextSource& source);

}  // namespace tarsk::app
