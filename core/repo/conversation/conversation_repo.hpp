#pragma once

// Repository operations on `conversations` rows shared by the conversation
// commands, chat streaming, the category and branch operations and the
// update: reading a conversation, the ordering of root conversations inside
// their container and its sort-order arithmetic, the message counter, the
// title, the latest summary, the history markers, the quoting of a full-text
// phrase and the roll-back step of multi-statement work.
//
// A container is a set of active (not archived) root (no parent)
// conversations that share one order: all those of one category, pinned or
// not; or the uncategorised pinned ones; or the uncategorised unpinned ones.
// Inside it the order is `sort_order` ascending, then `updated_at`
// descending, then `id` ascending; joining the top means taking a value
// below the smallest one.
//
// No operation here opens a transaction: callers that change several rows run
// them inside theirs, so that the read of a container and its writes see one
// state, and report a failure with rollback_with_error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/db.hpp"
#include "core/entity/conversation_summaries.hpp"
#include "core/entity/conversations.hpp"
#include "core/entity/messages.hpp"
#include "core/error.hpp"
#include "core/types/content_markers.hpp"
#include "core/types/conversation/conversation.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::core {

// The conversation with that id; NotFound "Conversation {id}", or the
// conversion's error for a row with a bad stored preference.
Result<Conversation> get_conversation(base::sqlite::Connection& conn, std::string_view id);
// Nothing when the conversation exists; NotFound "Conversation {id}" else.
// What a command that writes under a conversation checks first, so that a
// mistyped id is answered as such rather than by the foreign key.
Result<void> require_conversation(base::sqlite::Connection& conn, std::string_view id);
Result<void> require_conversation(const DbPool& db, std::string_view id);

// Every conversation that is not archived, pinned first, then the most
// recently changed first; and every archived one, most recently changed
// first. A row that cannot be read as a record is left out with a warning
// (see conversations_from_models) rather than failing the whole list.
Result<std::vector<Conversation>> list_conversations(base::sqlite::Connection& conn);
Result<std::vector<Conversation>> list_archived_conversations(base::sqlite::Connection& conn);
// The `limit` unarchived conversations updated last, newest first (the
// tray menu's recent list). Rows that do not convert are left out.
Result<std::vector<Conversation>> list_recent_conversations(base::sqlite::Connection& conn,
                                                            std::int64_t limit);
// The same lists, each record handed over as its row is read instead of
// being collected (ten thousand records need no list of their own).
Result<void> each_listed_conversation(base::sqlite::Connection& conn,
                                      const std::function<void(Conversation&&)>& on_conversation);
Result<void> each_archived_conversation(base::sqlite::Connection& conn,
                                        const std::function<void(Conversation&&)>& on_conversation);
// The provider and model of the conversation changed last among those not
// archived (rows with equal `updated_at` in whichever order SQLite gives);
// none without such a row.
struct ConversationModelRef {
  std::string provider_id;
  std::string model_id;
};
Result<std::optional<ConversationModelRef>> latest_active_conversation(
    base::sqlite::Connection& conn);
// How many rows those lists read (unreadable ones included).
Result<std::int64_t> count_listed_conversations(base::sqlite::Connection& conn);
Result<std::int64_t> count_archived_conversations(base::sqlite::Connection& conn);

// NotFound "ConversationCategory {id}" when no category has that id.
Result<void> ensure_category_exists(base::sqlite::Connection& conn, std::string_view category_id);

// One member of a container: id and sort order.
struct ContainerMember {
  std::string id;
  std::int32_t sort_order = 0;
  bool operator==(const ContainerMember&) const = default;
};

// The members of a container in container order. With a category the pinned
// flag plays no part; `leave_out` ids are not returned.
Result<std::vector<ContainerMember>> query_conversations(
    base::sqlite::Connection& conn, const std::optional<std::string>& category_id, bool pinned,
    const std::vector<std::string>& leave_out);

// Sets the sort order of ids[i] to start + i, one row at a time. Validation
// "Too many conversations to assign sort order" when a value leaves the
// int32 range; NotFound "Conversation {id}" when an update does not change
// exactly one row (ids before it keep their new values).
Result<void> write_conversation_sort_orders(base::sqlite::Connection& conn,
                                            const std::vector<std::string>& ids,
                                            std::int32_t start);

// Moves the listed conversations, in list order, to the top of the container,
// renumbering the whole container from 0 when the values below the smallest
// would leave the int32 range. Validation "Conversation order contains
// duplicate IDs" for a repeated id.
Result<void> reposition_conversation_in_container(base::sqlite::Connection& conn,
                                                  const std::optional<std::string>& category_id,
                                                  bool pinned, const std::vector<std::string>& ids);

// The sort order for a conversation joining the top of the container: 0 when
// empty, else one below the smallest; when the smallest is INT32_MIN the
// members are first renumbered from 1 and the answer is 0.
Result<std::int32_t> next_conversation_sort_order(base::sqlite::Connection& conn,
                                                  const std::optional<std::string>& category_id,
                                                  bool pinned);

// message_count + 1, or - 1 but never below 0, and updated_at = now. An
// unknown id changes nothing and is no error; the result is the number of
// rows changed.
Result<std::int64_t> increment_message_count(base::sqlite::Connection& conn, std::string_view id);
Result<std::int64_t> decrement_message_count(base::sqlite::Connection& conn, std::string_view id);

// Sets the title (unchanged, not trimmed) and updated_at; a conversation that
// does not exist is left alone and the call succeeds.
Result<void> update_conversation_title(base::sqlite::Connection& conn, std::string_view id,
                                       std::string_view title);

// The conversation's most recently updated summary, if any.
Result<std::optional<ConversationSummaryRow>> get_conversation_summary(
    base::sqlite::Connection& conn, std::string_view conversation_id);

// Validation "Conversation summary must not be empty" for a text that is
// empty once surrounding white space is removed.
Result<void> validate_summary_text(std::string_view text);

// A system message whose whole content is the clear marker
// (content_markers.hpp).
bool is_context_clear_marker(const Message& message);

// Scanning from the last row back, the index of the first row that is a
// clear or a compressed marker (role text and content exact).
std::optional<std::size_t> find_last_context_boundary(const std::vector<MessageRow>& rows);

// `text` with every double quote doubled, so that `"` + result + `"` is one
// FTS5 phrase (or one quoted SQL identifier).
std::string quote_fts_phrase(std::string_view text);

// The error to report once a failed step's transaction has been rolled back:
// the step's error unchanged when the roll-back succeeded, else Validation
// "{step error}; transaction rollback failed: {roll-back error}".
CoreError rollback_with_error(const CoreError& step_error, const Result<void>& rollback_outcome);

// The ids, in list order, of the rows whose is_pinned is set (pinned true) or
// not set (pinned false).
std::vector<std::string> conversation_ids_with_pin(const std::vector<ConversationRow>& rows,
                                                   bool pinned);
// Same size and every member of one in the other.
bool same_id_set(const std::vector<std::string>& a, const std::vector<std::string>& b);
// NotFound "Message {id} in conversation".
CoreError message_not_in_conversation(std::string_view message_id);

}  // namespace tarsk::core
