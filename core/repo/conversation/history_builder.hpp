#pragma once

// Turning a conversation's stored messages into the chat messages of a model
// request, and deciding where that history starts and where a compression
// of it ends.
//
// Start of a turn's history:
//   - raw_truncate, raw_strict: after the last clear marker before the until
//     message (history_start_after_clear); no summary is sent;
//   - smart_summary: after what the stored summary covers, unless a clear
//     marker came later (find_summary_history_start), which also says whether
//     the summary is sent.
// The until id is absent for a new message and is the user message being
// answered again for a regeneration.
//
// The builder sends earlier answers as cleaned text only; the tool-call
// steps recorded for a user message (hidden rows, version_index -1) are
// rebuilt as assistant tool calls followed by their tool results, but only
// when every call of the step is answered and belongs to the active answer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/entity/conversation_summaries.hpp"
#include "core/error.hpp"
#include "core/repo/conversation/document_text.hpp"
#include "core/types/chat.hpp"
#include "core/types/conversation/conversation.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::core {

// The stored summary a turn may use: nothing in per_model mode (the store is
// not read). A store error is the text "Failed to load context summary: {}",
// which ends the turn.
std::expected<std::optional<ConversationSummaryRow>, std::string> load_turn_summary(
    base::sqlite::Connection& conn, std::string_view conversation_id,
    MultiModelContinuationMode mode);

// The index after the last clear marker before the until message (the whole
// list when the until id is absent or unknown); 0 without one.
std::size_t history_start_after_clear(std::span<const Message> messages,
                                      const std::optional<std::string>& until_id);

struct HistoryStart {
  std::size_t index = 0;
  bool summary_applies = false;

  bool operator==(const HistoryStart&) const = default;
};

// The start of a smart_summary history: just after the summary's boundary
// message when it lies before the until message and no clear marker came
// after it; else after the last context marker found scanning back (a
// compressed marker applies the summary, a clear marker does not); else 0,
// with the summary applying only to a new message (no until id).
HistoryStart find_summary_history_start(std::span<const Message> messages,
                                        const std::optional<ConversationSummaryRow>& summary,
                                        const std::optional<std::string>& until_id);

// The start for a conversation's strategy: find_summary_history_start for
// smart_summary, else history_start_after_clear without summary.
HistoryStart select_history_start(std::span<const Message> messages, ContextStrategy strategy,
                                  const std::optional<ConversationSummaryRow>& summary,
                                  const std::optional<std::string>& until_id);
// The same choice by a flag: summaries ignored (the raw strategies) or not.
inline HistoryStart history_start_index(std::span<const Message> messages,
                                        const std::optional<std::string>& until_id,
                                        const std::optional<ConversationSummaryRow>& summary,
                                        bool ignore_summaries) {
  return select_history_start(
      messages, ignore_summaries ? ContextStrategy::raw_truncate : ContextStrategy::smart_summary,
      summary, until_id);
}

// One stored message as a chat message: cleaned text
// (clean_content_for_context), document text appended, images as
// "data:{mime};base64,{data}" parts after the text part (a text part only
// when the text is not empty); a stored image that cannot be read is left
// out. Assistant messages carry the reasoning of their raw text. Errors:
// Validation "Attachment {file_name} is missing both file_path and inline
// data" for an image with neither.
Result<ChatMessage> stored_message_to_chat_message(const std::filesystem::path& documents_root,
                                                   const Message& message,
                                                   const DocumentOptions& documents,
                                                   bool keep_search_results);

struct HistoryMessages {
  std::vector<ChatMessage> messages;
  // For each chat message the index in the input list of the stored message
  // it comes from; the messages of a tool-call step carry the index of their
  // user message.
  std::vector<std::size_t> positions;
};

// The chat history of messages[start, end): markers, failed replies,
// inactive rows and tool rows are not sent as themselves; assistant answers
// lose reasoning and tool calls; a user message is followed by its accepted
// tool-call steps. The message whose id is keep_search_id keeps its search
// results; the build ends after the message whose id is stop_id (its
// tool-call steps are not added).
Result<HistoryMessages> build_history_messages(const std::filesystem::path& documents_root,
                                               std::span<const Message> messages, std::size_t start,
                                               std::size_t end, const DocumentOptions& documents,
                                               const std::optional<std::string>& keep_search_id,
                                               const std::optional<std::string>& stop_id);

// The store's name for the same build.
inline Result<HistoryMessages> build_history_for_conversation(
    const std::filesystem::path& documents_root, std::span<const Message> messages,
    std::size_t start, std::size_t end, const DocumentOptions& documents,
    const std::optional<std::string>& keep_search_id, const std::optional<std::string>& stop_id) {
  return build_history_messages(documents_root, messages, start, end, documents, keep_search_id,
                                stop_id);
}

// A message that takes part in the conversation as a turn: active, status not
// "error", no context marker, role not tool.
bool is_countable_message(const Message& message);

// The id of the last message to summarise when compressing from `start`
// while keeping the last `keep` countable messages (and everything from the
// until message on) out; nothing when nothing is left to summarise. A last
// candidate that is a user message whose answer would stay moves back one
// countable message, once.
std::optional<std::string> find_compression_boundary(std::span<const Message> messages,
                                                     std::size_t start, std::uint32_t keep,
                                                     const std::optional<std::string>& until_id);

// The names the compression commands use for the same two rules.
inline HistoryStart find_compression_marker(std::span<const Message> messages,
                                            const std::optional<ConversationSummaryRow>& summary,
                                            const std::optional<std::string>& until_id) {
  return find_summary_history_start(messages, summary, until_id);
}
inline std::optional<std::string> select_compression_end(std::span<const Message> messages,
                                                         std::size_t start, std::uint32_t keep) {
  return find_compression_boundary(messages, start, keep, std::nullopt);
}

}  // namespace tarsk::core
