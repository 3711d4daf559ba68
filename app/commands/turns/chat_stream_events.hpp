#pragma once

// The records and payloads of a reply's events, one builder per payload:
//   chat-stream-chunk     one piece of the reply
//   chat-stream-error     why a reply failed (StreamFailure)
//   chat-stream-terminal  the reply is over, with its outcome (always last)
//   rag-context-retrieved which knowledge and memory sources a turn used
// Order for one reply: chunks; for a complete reply the closing chunk (done
// and is_final true), for a failed one exactly one error; then exactly one
// terminal. A cancelled reply gets only the terminal.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "base/json/value.hpp"
#include "core/context_engine/memory_context.hpp"
#include "core/retrieval/rag.hpp"
#include "core/types/chat.hpp"

namespace tarsk::app {

inline constexpr std::string_view kChatStreamChunkEvent = "chat-stream-chunk";
inline constexpr std::string_view kChatStreamErrorEvent = "chat-stream-error";
inline constexpr std::string_view kChatStreamTerminalEvent = "chat-stream-terminal";
inline constexpr std::string_view kRagContextRetrievedEvent = "rag-context-retrieved";

// The five ids every reply carries.
struct ReplyIdentity {
  std::string conversation_id;
  std::string message_id;
  std::string stream_id;
  std::string model_id;
  std::string provider_id;
};

struct StreamFailure {
  std::string conversation_id;
  std::string message_id;
  std::optional<std::string> stream_id;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_id;
  std::string message;
  std::optional<std::string> kind;
  // Only for first_packet_timeout and idle_timeout.
  std::optional<std::uint64_t> timeout_secs;

  bool operator==(const StreamFailure&) const = default;
};

StreamFailure make_stream_failure(const ReplyIdentity& id, std::string message,
                                  std::string_view kind,
                                  std::optional<std::uint64_t> timeout_secs = std::nullopt);
// "Unknown stream error", provider_error.
StreamFailure unknown_stream_failure(const ReplyIdentity& id);
nlohmann::ordered_json stream_failure_to_json(const StreamFailure& failure);

// How a reply stream or an agent run ended.
enum class ChatStreamOutcome { complete, error, cancelled };
using StreamOutcome = ChatStreamOutcome;

struct ChatStreamTerminal {
  std::string conversation_id;
  std::string message_id;
  std::string stream_id;
  ChatStreamOutcome outcome = ChatStreamOutcome::complete;
  std::optional<std::string> error;

  // Texts copied with inline image URIs masked.
  static ChatStreamTerminal make(std::string_view conversation_id, std::string_view message_id,
                                 std::string_view stream_id, ChatStreamOutcome outcome,
                                 std::optional<std::string> error = std::nullopt);
};
nlohmann::ordered_json chat_stream_terminal_to_json(const ChatStreamTerminal& terminal);

struct ChatStreamChunkEvent {
  std::string conversation_id;
  std::string message_id;
  std::optional<std::string> stream_id;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_id;
  core::ChatStreamChunk chunk;
};
ChatStreamChunkEvent chunk_event(const ReplyIdentity& id, core::ChatStreamChunk chunk);
nlohmann::ordered_json chat_stream_chunk_event_to_json(const ChatStreamChunkEvent& event);
std::string_view finish_reason_text(core::FinishReason reason);

// ---- retrieval records

// The records of the retrieval engine and of the memory context, as the
// chat events carry them.
using RetrievalItem = core::RetrievalItem;
using RetrievalSection = core::RetrievalSourceResult;
using RetrievalSourceError = core::RetrievalSourceError;
using RetrievalEmptyResult = core::RetrievalEmptyResult;
using RetrievalDiagnostic = core::RetrievalDiagnostic;
using RetrievalContext = core::RetrievalContext;

// The sections as one JSON array: {source_type, container_id, items}, each
// item {content, score, rerankScore (when present), document_id, id,
// document_name (when present)}; scores as the shortest text of the 32-bit
// value, null when not finite.
nlohmann::ordered_json retrieval_sections_json(const std::vector<RetrievalSection>& sections);

struct RagContextRetrieved {
  std::string conversation_id;
  std::optional<std::string> message_id;
  std::optional<std::string> stream_id;
  RetrievalContext context;
  std::vector<RetrievalDiagnostic> diagnostics;
};
nlohmann::ordered_json rag_context_retrieved_to_json(const RagContextRetrieved& event);

// ---- emitters (a program without an event sink sends nothing)

void emit_chat_stream_chunk(const AppHandle& app, const ChatStreamChunkEvent& event);
void emit_chat_stream_error(const AppHandle& app, const StreamFailure& failure);
void emit_chat_stream_terminal(const AppHandle& app, const ChatStreamTerminal& terminal);
void emit_rag_context_retrieved(const AppHandle& app, const RagContextRetrieved& event);

}  // namespace tarsk::app
