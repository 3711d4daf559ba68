#pragma once

// The summariser of a conversation's older messages: which model writes the
// summary, how many requests its input budget requires, and how the answers
// fold into one text; and compress_conversation, which stores the summary
// with its marker message.
//
//   CompressionServices services{state.db, state.master_key, registry};
//   auto saved = compress_conversation(services, request);
//   if (saved) emit_conversation_compressed(app, conversation_id, *saved);
//
// Model calls run outside any transaction; only the save is one. Errors are
// the texts the commands answer; those that quote a provider's answer have
// the key in use redacted.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/repo/conversation/compression_repo.hpp"
#include "core/types/chat.hpp"
#include "core/types/provider_config.hpp"
#include "core/types/settings/app_settings.hpp"
#include "providers/registry.hpp"

namespace tarsk::app {

inline constexpr std::string_view kInitialCompressionPrompt =
    "你是一个对话摘要助手。请将以下对话历史压缩为简洁摘要。\n\n要求：\n1. "
    "保留所有用户明确表达的需求、偏好和决策\n2. 保留关键技术细节（代码片段、配置、错误信息等）\n3. "
    "保留待办事项和未解决的问题\n4. 用简洁的要点形式组织\n5. "
    "在输出上限内尽可能完整保留关键事实与原文细节";
inline constexpr std::string_view kMergeCompressionPrompt =
    "你是一个对话摘要助手。请将以下新增对话内容合并到已有摘要中。\n\n要求：\n1. "
    "保留所有用户明确表达的需求、偏好和决策\n2. 保留关键技术细节（代码片段、配置、错误信息等）\n3. "
    "保留待办事项和未解决的问题\n4. 用简洁的要点形式组织\n5. 如果有冲突信息，以最新的为准\n6. "
    "在输出上限内尽可能完整保留关键事实与原文细节";

inline constexpr std::string_view kConversationCompressedEvent = "conversation:compressed";
inline constexpr std::string_view kSummaryUpdatedEvent = "conversation:summary-updated";

// What the engine reaches: the database, the key that decrypts provider
// keys, the adapters, and a token that abandons a model call in flight.
struct CompressionServices {
  const core::DbPool& db;
  const core::MasterKey& master_key;
  const providers::ProviderRegistry& registry;
  std::stop_token stop = {};
};

// A model with the key to call it.
struct CompressionChatTarget {
  core::ProviderConfig provider;
  std::string model_id;
  std::string key_id;
  std::string api_key;
  std::optional<bool> use_max_completion_tokens;
};

struct CompressionRequest {
  core::AppSettings settings;
  std::string conversation_id;
  // Oldest first.
  std::vector<core::ChatMessage> messages;
  // The stored summary these messages continue, merged into the new one.
  std::optional<std::string> earlier_summary;
  // Stored as compressed_until_message_id.
  std::optional<std::string> boundary_message_id;
  // The conversation's own model.
  CompressionChatTarget target;
};

struct CompressionGeneration {
  std::string summary_text;
  std::string model_used;
  std::string source_text;
  std::uint32_t token_count = 0;
};

// The input budget of a model with that context window: window minus the
// output reserve (compression_max_tokens, else 1024) minus a margin of
// window / 50 held within 512..8192, never below 0; unknown without a window.
std::optional<std::uint64_t> compression_input_budget(std::optional<std::uint32_t> context_window,
                                                      const core::AppSettings& settings);

// The window and use_max_completion_tokens of a provider's model, when the
// provider lists it.
struct CompressionModelInfo {
  std::optional<std::uint32_t> context_window;
  std::optional<bool> use_max_completion_tokens;
};
CompressionModelInfo compression_model_info(const core::ProviderConfig& provider,
                                            std::string_view model_id);

// The configured compression model (compression_provider_id and
// compression_model_id both set) with its provider's first key, whatever its
// enabled flag; the conversation's target when none is configured, when that
// provider is gone or has no key (warnings logged when `log_fallbacks`).
// Errors: "Failed to load compression provider: {}", a key that does not
// decrypt.
std::expected<CompressionChatTarget, std::string> choose_compression_target(
    const CompressionServices& services, const core::AppSettings& settings,
    CompressionChatTarget conversation_target, bool log_fallbacks);

// Summarises `messages` with `target` in batches of a quarter of the budget
// (8192 estimated tokens when unknown), folding each answer into the next
// request; a batch whose request overflows the budget is split again at
// half. The prompt is `prompt_override` when given, else the initial prompt
// while there is no running summary, else the merge prompt. Returns the last
// answer, untrimmed.
std::expected<std::string, std::string> summarize_messages(
    const CompressionServices& services, const CompressionChatTarget& target,
    std::optional<std::uint64_t> budget, const std::vector<core::ChatMessage>& messages,
    const core::AppSettings& settings, const std::optional<std::string>& starting_summary,
    const std::optional<std::string>& prompt_override);

// Chooses the model (the configured compression model when both of its
// settings are set and its provider exists with a key, else the
// conversation's) and produces the summary without storing anything.
std::expected<CompressionGeneration, std::string> resolve_compression_model(
    const CompressionServices& services, const CompressionRequest& request);

// resolve_compression_model, then save_summary_and_marker.
std::expected<core::SavedCompression, std::string> compress_conversation(
    const CompressionServices& services, const CompressionRequest& request);

// conversation:compressed {conversation_id, marker_message, summary}.
void emit_conversation_compressed(const AppHandle& app, std::string_view conversation_id,
                                  const core::SavedCompression& saved);
// conversation:summary-updated with the summary record.
void emit_summary_updated(const AppHandle& app, const core::ConversationSummaryRow& summary);

}  // namespace tarsk::app
