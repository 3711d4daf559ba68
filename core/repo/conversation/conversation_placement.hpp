#pragma once

// Where a conversation shows up: its creation at the top of the
// uncategorised, unpinned container, the pin and archive switches, the tab
// bar and a container's manual order (containers as in
// conversation_repo.hpp).
//
// Each operation is one transaction of its own on a connection of the pool;
// a failed step is rolled back and reported through rollback_with_error, and
// the operations that return a conversation read it back after the commit.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/conversation/conversation.hpp"

namespace tarsk::core {

struct NewConversation {
  std::string title;  // stored as given, also when empty
  std::string model_id;
  std::string provider_id;  // a "builtin_" id is resolved first
  std::optional<std::string> system_prompt;
};

// Stores an empty conversation, created and updated now, at the top of the
// uncategorised unpinned container (renumbering it when its smallest sort
// order is INT32_MIN); every other column keeps the schema's default. The
// built-in provider is stored before the transaction and stays stored when
// the creation then fails. Errors: the provider resolution's, database
// errors, Validation "Too many conversations to assign sort order".
Result<Conversation> create_conversation(const DbPool& pool, const NewConversation& input);

// Flips is_pinned and sets updated_at. An uncategorised, active root
// conversation moves to the top of the section it enters; any other keeps
// its sort order. NotFound "Conversation {id}".
Result<Conversation> toggle_pin_conversation(const DbPool& pool, std::string_view id);

// Flips is_archived and sets updated_at. Archiving drops the tab position;
// unarchiving a root conversation puts it back at the top of its container.
// NotFound "Conversation {id}".
Result<Conversation> toggle_archive_conversation(const DbPool& pool, std::string_view id);

// Pinning gives a conversation without a tab position the largest position
// in use + 1 (1 on an empty bar; 2147483647 is never exceeded, so several
// may share it); unpinning drops it. Other positions are never renumbered
// and updated_at is left alone. Validation "Cannot pin an archived
// conversation to the tab bar"; NotFound "Conversation {id}".
Result<Conversation> set_conversation_tab_pinned(const DbPool& pool, std::string_view id,
                                                 bool pinned);

// Rewrites the sort orders of one container (a category, or every active
// uncategorised root conversation, pinned or not) to 0, 1, 2 ... in the
// order given; updated_at stays. The list must name every member once.
// Errors: NotFound "ConversationCategory {id}"; Validation "Conversation
// order contains duplicate IDs" (checked first), "Conversation order must
// contain every active root conversation in the target container exactly
// once", "Too many conversations to assign sort order"; NotFound
// "Conversation {id}"; database errors. All or nothing.
Result<void> reorder_conversations(const DbPool& pool,
                                   const std::optional<std::string>& category_id,
                                   const std::vector<std::string>& conversation_ids);

}  // namespace tarsk::core
