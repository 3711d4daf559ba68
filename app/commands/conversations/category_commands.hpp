#pragma once

// The conversation categories of the sidebar. Inputs use snake_case keys.
//
//   list_conversation_categories {}                     -> [ConversationCategory]
//   create_conversation_category {input}                -> ConversationCategory
//   update_conversation_category {id, input}            -> ConversationCategory
//   delete_conversation_category {id}                   -> null
//   reorder_conversation_categories {categoryIds}       -> null
//   set_conversation_category_collapsed {id, collapsed} -> null
//
// Deleting a category moves its conversations to the root of the list.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> category_commands();

}  // namespace tarsk::app
