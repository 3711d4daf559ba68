#pragma once

// Keyset reads of a conversation's active messages for the interface's
// scrolling: a page backwards from the newest message (or from an anchor), a
// window around an anchor, and the messages after an anchor.
//
// Messages are in conversation order (message_order.hpp): by created_at,
// order anchor and rowid, the key of MessagePosition. Each read is one range
// read bounded by the anchor's key, with one row more than asked as a
// look-ahead that tells whether more messages lie beyond; no OFFSET, so a
// page deep in a long conversation costs what the newest one does. Limits
// are used as given (0 is a valid limit).
//
// The total of active messages, the anchor's position and the rows are read
// inside one read transaction, so the total always describes the snapshot
// the rows come from, even while a reply is being stored.
//
// The records are returned as stored: preparing them for the interface
// (inline media) is the caller's step.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::core {

struct MessagePageRead {
  std::vector<Message> messages;  // oldest first
  bool has_older = false;
  std::uint64_t total_active_count = 0;
};

struct MessageRangeRead {
  std::vector<Message> messages;  // oldest first
  bool has_older = false;
  bool has_newer = false;
  std::uint64_t total_active_count = 0;
};

// The newest `limit` active messages before the anchor (before the end when
// there is none). Any message works as the anchor, whatever its conversation
// or active flag: only its position bounds the page.
// NotFound "Message {id}" for an anchor id that matches no message.
Result<MessagePageRead> read_message_page(base::sqlite::Connection& conn,
                                          std::string_view conversation_id, std::uint64_t limit,
                                          std::optional<std::string_view> before_message_id);

// Up to `before` active messages before the anchor, the anchor, and up to
// `after` messages after it. The anchor must be an active message of the
// conversation: NotFound "Message {id}" otherwise.
Result<MessageRangeRead> read_message_window(base::sqlite::Connection& conn,
                                             std::string_view conversation_id,
                                             std::string_view anchor_message_id,
                                             std::uint64_t before, std::uint64_t after);

// Up to `limit` active messages after the anchor, the anchor left out;
// `has_older` is always true. The anchor is checked as in the window.
Result<MessageRangeRead> read_messages_after(base::sqlite::Connection& conn,
                                             std::string_view conversation_id,
                                             std::string_view after_message_id,
                                             std::uint64_t limit);

// Runs between the count and the row reads of every read above, on the
// reading thread; empty to remove. Lets a test store a message in between.
void set_between_paging_reads_hook_for_testing(std::function<void()> hook);

}  // namespace tarsk::core
