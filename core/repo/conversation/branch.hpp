#pragma once

// Branching: a new conversation that starts as a copy of an existing one up
// to a chosen message.
//
// The new conversation takes over the source's model, sampling, tool,
// retrieval and multi-model settings and its category; it is never pinned,
// archived or tab-pinned, and its mode is the schema's default. The visible
// history up to and including the chosen message (after the last context
// marker) is copied with new ids and strictly increasing times; every stored
// file a copied message names (attachment ids and media links in its text)
// gets one new stored-file row owned by the new conversation (same file on
// disk), and the copies point to those rows. All of it is one transaction,
// run while the stored-file lock is held, so a failure leaves nothing behind.

#include <optional>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/types/conversation/conversation.hpp"

namespace tarsk::core {

// `until_message_id` is an active message of the source, or an inactive
// reply version whose user message is active; then that version is copied in
// place of the active one, and the other replies to that user message are
// left out together with their tool steps and tool results.
//
// As a child, the new conversation's parent is the source's root (its parent,
// or the source itself) and its sort order 0; otherwise it is a root
// conversation at the top of the source category's unpinned container.
// Without a title the source's title is kept unchanged.
//
// Errors: NotFound "Conversation {id}", "ConversationCategory {id}",
// "Message {id} in conversation {conversation_id}" (the message belongs to
// another conversation), "Message {id} in conversation" (missing, or not a
// usable reply version), "StoredFile {id} referenced by branched message";
// Validation "Invalid message attachments JSON: {error}", "Failed to serialize
// branched attachments: {error}"; database errors unchanged.
Result<Conversation> branch_conversation_records(base::sqlite::Connection& conn,
                                                 std::string_view source_conversation_id,
                                                 std::string_view until_message_id, bool as_child,
                                                 std::optional<std::string_view> title);

}  // namespace tarsk::core
