#pragma once

// The command side of a chat turn:
//   send_message         busy guards, the user message with its attachments
//                        and inline images, the turn's preparation (system
//                        prompt, memory, retrieval, history, tools, budget,
//                        compression) and the start of the reply task; the
//                        command answers the stored user message while the
//                        reply streams in.
//   send_system_message  stores one system message (no reply).
//   get_context_usage    the turn's context assembly without a model call.
// And the pieces of a turn shared with the other preparing commands.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/turns/chat_stream_events.hpp"
#include "app/commands/turns/turn_preparation.hpp"
#include "app/commands/turns/turn_services.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "core/types/attachment.hpp"
#include "core/types/conversation/conversation.hpp"
#include "core/types/conversation/message.hpp"
#include "core/types/model.hpp"

namespace tarsk::app {

inline constexpr std::string_view kReferenceMaterialsIntro =
    "The following reference materials may be relevant to the user's question. Use them if "
    "helpful:";

// ---- retrieval of a turn

struct TurnRetrievalInput {
  std::string conversation_id;
  std::string message_id;
  std::string stream_id;
  std::vector<std::string> knowledge_base_ids;
  std::vector<std::string> memory_namespace_ids;
  std::string query;
  std::vector<RetrievalDiagnostic> diagnostics;
  CancelFlag cancel;
  std::chrono::milliseconds time_limit{60000};
  // When set, the context a timed-out retrieval reports instead of the
  // chat's failure records.
  std::optional<RetrievalContext> timeout_context;
};
struct TurnRetrievalResult {
  RetrievalContext context;
  bool cancelled = false;
};
// Races the retrieval against its time limit and the cancel flag (read at
// once, then every 100 ms), masks inline images in every text, and emits
// rag-context-retrieved before it returns. Never fails.
TurnRetrievalResult collect_rag_context(const AppHandle& app, TurnRetrieval& retrieval,
                                        const TurnRetrievalInput& input);
// One error per source ("knowledge" first, then "memory"): "检索失败" alone
// for a blank text, the trimmed text when it begins with "检索失败", else
// "检索失败：" and the trimmed text.
RetrievalContext failed_retrieval_context(const std::vector<std::string>& knowledge_base_ids,
                                          const std::vector<std::string>& memory_namespace_ids,
                                          std::string_view message);
// The knowledge-retrieval block, then the memory-retrieval block; empty
// without sections.
std::string build_retrieval_context_blocks(const std::vector<RetrievalSection>& sections);

// ---- storing a turn's user message

// The attachments stored as files of the conversation, in one transaction;
// on failure the files written so far are removed again.
std::expected<std::vector<core::Attachment>, std::string> persist_message_attachments(
    const core::DbPool& db, std::string_view conversation_id,
    const std::vector<core::AttachmentInput>& inputs);
// Releases the stored files of the attachments; the texts of those that
// could not be released.
std::vector<std::string> release_message_attachment_files(
    const core::DbPool& db, const std::vector<core::Attachment>& list);
// "Message {id} {step}: {error}; rollback errors: {errors joined with ", " or
// "none"}".
std::string send_failure_text(std::string_view message_id, std::string_view step,
                              std::string_view error, const std::vector<std::string>& rollback);
// Removes a sent message again and releases its attachment files; the
// rollback texts ("failed to remove message {id}; attachments were retained:
// {error}" when the row stays).
std::vector<std::string> remove_persisted_message(const core::DbPool& db,
                                                  const core::Message& message);

// ---- turn configuration

// reserve = window / 50 held in 512..8192; window − output − tools − reserve,
// each subtraction floored at 0; none unless window and output are known.
std::optional<std::uint64_t> compute_input_budget(std::optional<std::uint32_t> context_window,
                                                  std::optional<std::uint32_t> output_limit,
                                                  std::uint64_t tool_tokens);
// The leading messages whose role is exactly "system".
std::uint64_t leading_system_count(const std::vector<core::ChatMessage>& messages);
// At most 80 bytes, never splitting a character.
std::string prompt_preview(std::string_view text);
std::string_view context_strategy_debug_name(core::ContextStrategy strategy);

// ---- attachment input

// The `attachments` argument: an array of objects (or four-element arrays)
// with file_name, file_type, file_size and data.
base::json::ReadResult<std::vector<core::AttachmentInput>> read_attachment_inputs(
    const nlohmann::ordered_json& value);

// ---- the user message of a turn

// Stores a user message the way send_message does: inline image data only
// inside image syntax ("Message content rejected before persistence: …"),
// the attachments as stored files, the row (never sorted before what the
// conversation holds), its inline images, then the conversation's count;
// each failure undoes what came before it and names what could not be
// undone ("Message creation failed: …; attachment rollback errors: …",
// "Message {id} message-count update failed: …; rollback errors: …").
std::expected<core::Message, std::string> persist_user_message(
    AppState& state, std::string_view conversation_id, std::string_view content,
    const std::vector<core::AttachmentInput>& attachments);

// ---- arguments shared by the commands that start replies

ArgResult<std::optional<std::vector<std::string>>> optional_ids(CommandContext& ctx,
                                                                std::string_view key);
// The adapter registry, the turn services, the reply runner and the journal.
ArgResult<TurnHandles> command_turn_handles(CommandContext& ctx);
// "selected" or "per_model".
base::json::ReadResult<core::MultiModelContinuationMode> read_history_mode(
    const nlohmann::ordered_json& value);

// send_message, send_system_message, get_context_usage.
std::vector<CommandSpec> message_streaming_commands();

}  // namespace tarsk::app
