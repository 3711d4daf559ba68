#pragma once

// The stored compression summary of a conversation (one row per
// conversation in `conversation_summaries`) and its marker messages.
//
// A compression writes the summary row and one "<!-- context-compressed -->"
// system message in one transaction, so a reader sees both or neither; a
// retry rewrites the summary text in place; removing a compression deletes
// the row and every compressed marker, never the clear markers.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/sqlite/connection.hpp"
#include "core/entity/conversation_summaries.hpp"
#include "core/error.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::core {

// What one compression produced.
struct SummaryContent {
  std::string summary_text;  // stored as given, not trimmed
  std::optional<std::string> compressed_until_message_id;
  std::string source_text;
  std::uint32_t token_count = 0;
  std::string model_used;
};

struct SavedCompression {
  ConversationSummaryRow summary;
  Message marker;
};

// Inserts or updates the conversation's summary row (id and created_at kept
// on update; a missing boundary id is written as null) and adds a marker
// message, placed right after the boundary message when the conversation
// holds it (place_message_after; else at the time of the save), in one
// transaction; both are read back after the commit. Every
// failure is the text "Failed to save summary and marker atomically: {}"
// with the underlying error's display text; before the commit nothing stays.
std::expected<SavedCompression, std::string> save_summary_and_marker(
    base::sqlite::Connection& conn, std::string_view conversation_id,
    const SummaryContent& content);

// Rewrites summary_text, token_count, model_used and updated_at of the
// conversation's row; NotFound "Summary for conversation {id}" without one,
// Database "Failed to read back updated summary" when the row is gone after
// the update. Returns the row as read back.
Result<ConversationSummaryRow> update_summary_text(base::sqlite::Connection& conn,
                                                   std::string_view conversation_id,
                                                   std::string_view summary_text,
                                                   std::uint32_t token_count,
                                                   std::string_view model_used);

// Deletes the summary row and every compressed marker of the conversation in
// one transaction. Clear markers and other messages stay.
Result<void> delete_compression(base::sqlite::Connection& conn, std::string_view conversation_id);

// The record as the interface receives it: id, conversation_id,
// summary_text, compressed_until_message_id, source_text, token_count,
// model_used, created_at, updated_at.
nlohmann::ordered_json conversation_summary_to_json(const ConversationSummaryRow& summary);

// Nothing when the record may cross to the interface; otherwise "Conversation
// summary {id} cannot be returned over IPC: unresolved inline media remains in
// {field}" for the first text field holding "data:image/" ({id} is
// "<unsafe-id>" when the id itself holds it).
std::optional<std::string> check_summary_inline_media(const ConversationSummaryRow& summary);

}  // namespace tarsk::core
