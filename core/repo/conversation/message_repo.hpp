#pragma once

// The message repository: the operations on `messages` rows shared by chat
// streaming, regeneration, conversation management, paging, agent runs and
// start-up. Each runs on the connection it is given (which may hold the
// caller's transaction where said) and returns records of the message type.
// Lists convert every row, so one corrupt attachments text fails the whole
// list with its Validation error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/types/attachment.hpp"
#include "core/types/content_markers.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::core {

// The paging anchor of one message: messages are ordered by (created_at,
// order anchor, rowid) everywhere (message_order.hpp), so these fix its
// place in its conversation.
struct MessagePosition {
  std::string conversation_id;
  std::int32_t is_active = 0;  // the stored value
  std::int64_t created_at = 0;
  std::int64_t row_id = 0;
  std::int64_t anchor = 0;  // the order anchor: row_id, or a version's question's
  bool operator==(const MessagePosition&) const = default;
};

// Appended after the stream-error marker (content_markers.hpp) to replies
// that a previous run left unfinished.
inline constexpr std::string_view kStaleReplyNote =
    "Tarsk was closed while this response was running. This stale response has been marked as "
    "failed.";

// NotFound "Message {id}".
Result<Message> get_message(base::sqlite::Connection& conn, std::string_view id);

// The active messages of a conversation, in conversation order
// (message_order.hpp).
Result<std::vector<Message>> list_active_messages(base::sqlite::Connection& conn,
                                                  std::string_view conversation_id);

// The active messages and every tool step (version_index -1, role assistant
// or tool, active or not), in conversation order: the history of
// the "selected" continuation mode.
Result<std::vector<Message>> list_context_messages(base::sqlite::Connection& conn,
                                                   std::string_view conversation_id);

// Inserts an active, "complete" message with a new id, the current time, the
// attachments as JSON ("[]" when none) and every other column at its default,
// in one transaction (or inside the caller's, when the connection holds one),
// and returns it as read back. Neither other versions nor the conversation's
// message counter are touched.
// Validation "Failed to serialize message attachments: {message}";
// NotFound "Message {id}" when the row cannot be read back (insert undone).
Result<Message> create_message(base::sqlite::Connection& conn, std::string_view conversation_id,
                               MessageRole role, std::string_view content,
                               const std::vector<Attachment>& attachments,
                               std::optional<std::string_view> parent_message_id,
                               std::int32_t version_index);

// Replaces the content only and returns the message as read back.
// NotFound "Message {id}". Not a transaction: a concurrent writer of the same
// row may be overwritten.
Result<Message> update_message_record(base::sqlite::Connection& conn, std::string_view id,
                                      std::string_view content);

// The reply versions of a user message (assistant rows with that parent and
// version_index >= 0) ordered by version_index, created_at, id — leaving out
// any such row that a tool message names as its parent (a tool-call step, not
// a version).
Result<std::vector<Message>> list_assistant_versions(base::sqlite::Connection& conn,
                                                     std::string_view conversation_id,
                                                     std::string_view parent_message_id);

// Deletes one message in a transaction. When it is the active version of a
// reply, another version becomes active first: among the other versions of
// the same user message, those of the same model when there are any, else
// all; the one with the highest slot, then the latest created_at, then the
// greatest id. Messages naming the deleted one as parent are not touched.
// NotFound "Message {id}" when there is no such row (nothing changed), or
// when the delete itself removed nothing (the promotion stays).
Result<void> delete_message_record(base::sqlite::Connection& conn, std::string_view id);

// A new message never sorts before what its conversation already holds: when
// its created_at is earlier than the latest of the conversation's other
// messages, it takes that time. Returns whether it moved.
Result<bool> raise_created_at_to_latest(base::sqlite::Connection& conn,
                                        std::string_view conversation_id, std::string_view id);

// Message `id` takes the stamp and order anchor of `after_id`, a message of
// the same conversation, so that it sorts right after it (message_order.hpp),
// whatever their stamps were: after `after_id` and the rows anchored with
// it that were written before `id` (a question's replies), before
// everything else that followed `after_id`. Returns false (nothing changed) when `after_id` is not
// a message of that conversation.
Result<bool> place_message_after(base::sqlite::Connection& conn, std::string_view conversation_id,
                                 std::string_view id, std::string_view after_id);

// Status "error" with `content` as the message's text; nothing else changes.
// Returns the rows written (0 for an unknown id).
Result<std::uint64_t> store_message_error(base::sqlite::Connection& conn, std::string_view id,
                                          std::string_view content);

// Every reply version of a user message made inactive (inside the caller's
// transaction, when the connection holds one).
Result<void> deactivate_reply_versions(base::sqlite::Connection& conn,
                                       std::string_view conversation_id,
                                       std::string_view parent_message_id);

// What a reply has streamed so far, written over the text of its row while
// the row is still "partial" (a finished reply is never overwritten:
// `not_partial`). It never waits for another writer: while another
// connection holds the database for writing, nothing is written and the
// answer is `busy` at once, so that the streaming reply goes on and tries
// again soon. The connection's busy wait is as before afterwards.
enum class PartialReplyStore { stored, not_partial, busy };
Result<PartialReplyStore> store_partial_reply_content(base::sqlite::Connection& conn,
                                                      std::string_view id,
                                                      std::string_view content);

// NotFound "Message {id}".
Result<MessagePosition> get_message_position(base::sqlite::Connection& conn, std::string_view id);

// Start-up recovery of replies a previous run left unfinished: every
// assistant row with status "partial", active or not (the inactive ones are
// other columns of a multi-model run), gets status "error" and, unless its
// content holds the note already, the content followed by "\n\n", the
// stream-error marker, "\n" and the note. Rows are written one by one, no
// transaction: the first failure stops the loop and earlier rows stay
// written. Returns the number of rows written.
Result<std::uint64_t> mark_stale_partial_messages_failed(base::sqlite::Connection& conn);
// A reply a previous run was streaming, and whether its conversation's
// message count has yet to include it.
struct StaleReply {
  std::string id;
  bool uncounted = false;
  // Why the reply's end could not be stored, the note it is marked with;
  // empty: kStaleReplyNote.
  std::string error;
};
// The same for the listed replies only: a "partial" reply the user stopped
// keeps its status. A row of one of `cut_off_conversations` (conversations
// whose agent run was cut off: an agent's reply is "complete" while it runs)
// is marked when it is "complete" too. The content the reply had stored so
// far stays, before the note, with any image still pending marked failed;
// an uncounted reply is counted in the same transaction as its status, as a
// stored error is.
Result<std::uint64_t> mark_stale_partial_messages_failed(
    base::sqlite::Connection& conn, std::span<const StaleReply> replies,
    std::span<const std::string> cut_off_conversations = {});

// Deletes the conversation's summaries; returns how many went.
Result<std::uint64_t> delete_conversation_summaries(base::sqlite::Connection& conn,
                                                    std::string_view conversation_id);

// Sets message_count and updated_at (now); returns the rows changed (0 for an
// unknown conversation, not an error).
Result<std::uint64_t> set_conversation_message_count(base::sqlite::Connection& conn,
                                                     std::string_view conversation_id,
                                                     std::int32_t count);

// Refuses a message id that names no message ("Message {id}") or a message
// of another conversation ("Message {id} in conversation {conversation}"),
// both NotFound.
Result<void> require_message_in_conversation(base::sqlite::Connection& conn,
                                             std::string_view conversation_id,
                                             std::string_view message_id);

}  // namespace tarsk::core
