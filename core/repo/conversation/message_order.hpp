#pragma once

// The one order in which a conversation's messages are read: by stamp
// (`created_at`, whole seconds), then by anchor (`order_anchor`), then by
// rowid.
//
// The anchor is written with the row (the schema's trigger fills it in for
// a writer that leaves it out): a reply version (an assistant row with a
// slot of 0 or more) is anchored on the rowid of the message it answers,
// when that message is in the same conversation; every other row on its own
// rowid. Within one second a version therefore sorts right after its
// question and before anything written after that question, however late
// the version itself was written: a reply regenerated after the next
// question was sent takes its first version's stamp, which a quick next
// question shares, and still sorts where that first version does. Rows
// written one after another whose stamps tie (an import, or a run of quick
// turns) keep the order they were written in. A writer that places a row
// after another one (the compression marker after the last message it
// summarises) gives it that message's stamp and anchor.
//
// Every reader of messages in conversation order orders by
// `message_order_terms`, and the paged reads compare positions on the same
// three keys (`MessagePosition`). The indexes on (conversation_id,
// is_active, created_at, order_anchor) and (conversation_id, created_at,
// order_anchor), whose entries end in the rowid, hold that order.

#include <string>

namespace tarsk::core {

// The anchor of the `messages` row in scope (the table unaliased) as an SQL
// expression.
std::string message_order_anchor_sql();

// The ORDER BY terms of conversation order, oldest first, or newest first
// when `newest_first`.
std::string message_order_terms(bool newest_first = false);

}  // namespace tarsk::core
