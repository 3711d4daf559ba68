#pragma once

// The last step of preparing a chat turn's context: the message-count limit,
// fitting to the model's input budget, and, when a smart_summary
// conversation still does not fit, summarising its older part on the spot
// and fitting again with the new summary.
//
//   AutoCompressInput input{...};        // filled by the turn
//   auto plan = auto_compress_context(services, app, input);
//   if (!plan && plan.error().cancelled) { /* end the turn as cancelled */ }
//
// The step watches the turn's cancel flag every 100 ms while it works; once
// the flag is seen set, the model call in flight is abandoned and the step
// answers cancellation (a summary already stored stays stored).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/turns/compression_engine.hpp"
#include "app/dispatch/app_handle.hpp"
#include "core/context/context_manager.hpp"
#include "core/repo/conversation/history_builder.hpp"
#include "core/types/conversation/conversation.hpp"

namespace tarsk::app {

struct AutoCompressInput {
  // The messages sent before the history (system prompt).
  std::vector<core::ChatMessage> system_messages;
  // build_history_messages of the turn, with its positions.
  core::HistoryMessages history;
  // The stored list the history was built from, and the turn's history start.
  std::vector<core::Message> stored_messages;
  std::size_t history_start = 0;
  // The stored summary's text when it applies to this turn.
  std::optional<std::string> current_summary;
  // The user message the turn answers: its search results stay, and nothing
  // from it on is ever compressed.
  std::string current_user_message_id;
  // The regenerated user message; absent for a new message.
  std::optional<std::string> stop_message_id;
  core::ContextStrategy strategy = core::ContextStrategy::raw_truncate;
  std::optional<std::uint64_t> input_budget;
  core::MultiModelContinuationMode mode = core::MultiModelContinuationMode::selected;
  core::Conversation conversation;
  core::AppSettings settings;
  std::filesystem::path documents_root;
  core::DocumentOptions documents;
  // The conversation's own model, which writes the summary unless a
  // compression model is configured.
  CompressionChatTarget target;
  // The turn's cancel flag; may be null.
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct AutoCompressError {
  bool cancelled = false;
  std::string text;  // empty when cancelled
};

inline constexpr std::string_view kKeepLastNLeavesNothing =
    "Context exceeds the model budget, but keep-last-N leaves no messages to summarize";

// Fits the history (compressing when needed). In `selected` mode a summary
// is stored with its marker and announced with conversation:compressed; in
// `per_model` mode it serves this turn only and nothing is stored. Errors:
// "Message-limit provenance is inconsistent with provider history",
// kKeepLastNLeavesNothing, "Compression boundary message disappeared", and
// the texts of history building, fitting and summarising.
std::expected<core::ContextPlan, AutoCompressError> auto_compress_context(
    const core::DbPool& db, const core::MasterKey& master_key,
    const providers::ProviderRegistry& registry, const AppHandle& app, AutoCompressInput input);

}  // namespace tarsk::app
