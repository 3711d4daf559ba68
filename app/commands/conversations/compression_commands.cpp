/*
 * Summarises the older part of a conversation on request, and renews, reads or deletes the stored
 * summary. compress_context picks a range of messages and hands it to compress_conversation, while
 * retry_compression sends the saved source text again and rewrites the stored row. Both need the
 * smart_summary strategy and a usable provider key, and both give their database connection back
 * before the model is called, since a call can take long. Each emits its event after the save and
 * before it answers.
 */
#include "app/commands/conversations/compression_commands.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app/commands/turns/compression_engine.hpp"
#include "app/state/app_state.hpp"
#include "base/unicode.hpp"
#include "core/context/chat_text.hpp"
#include "core/repo/conversation/compression_repo.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/history_builder.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

// Used only when neither the conversation nor the settings name a number of messages to keep.
constexpr std::uint32_t kCommandKeepLastN = 3;

// The conversation's model with its provider's first key, whatever its
// enabled flag.
std::expected<CompressionChatTarget, std::string> conversation_target(
    const AppState& state, const core::Conversation& conversation) {
  auto provider = core::get_provider(state.db, conversation.provider_id);
  if (!provider) return std::unexpected(provider.error().display());
  // Must precede the front() calls below, which are undefined on an empty list.
  if (provider->keys.empty()) return std::unexpected("No API key configured");
  auto secret = core::decrypt_secret(provider->keys.front().key_encrypted, state.master_key);
  if (!secret) return std::unexpected(secret.error().display());
  CompressionChatTarget target;
  // The key's id is copied before the provider is moved at the end; afterwards provider->keys can
  // no longer be relied on.
  target.key_id = provider->keys.front().id;
  target.api_key = std::move(*secret);
  target.model_id = conversation.model_id;
  target.provider = std::move(*provider);
  return target;
}

std::expected<core::AppSettings, std::string> settings_of(const AppState& state) {
  auto settings = core::load_settings(state.db);
  if (!settings) {
    return std::unexpected(
        fmt::format("Failed to load app settings: {}", settings.error().display()));
  }
  return std::move(*settings);
}

// The conversation's own override wins, and the app default counts only when there is none. A
// conversation set to another strategy is thus refused even if the default is smart_summary.
bool uses_smart_summary(const core::Conversation& conversation, const core::AppSettings& settings) {
  return conversation.context_strategy_override.value_or(settings.default_context_strategy) ==
         core::ContextStrategy::smart_summary;
}

CommandResult compress_context(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto registry = TRY(ctx.state<providers::ProviderRegistry>("registry"));
  const std::string id = TRY(ctx.string("conversationId"));
  // Held in an optional so that the lease can be given back before the function ends.
  std::optional<core::DbPool::Lease> conn(TRY(state->db.acquire()));

  const core::Conversation conversation = TRY(core::get_conversation(**conn, id));
  auto target = conversation_target(*state, conversation);
  if (!target) return std::unexpected(CommandError(target.error()));
  auto settings = settings_of(*state);
  if (!settings) return std::unexpected(CommandError(settings.error()));
  if (!uses_smart_summary(conversation, *settings)) {
    return std::unexpected(
        CommandError("Manual compression is available only when the conversation uses "
                     "smart_summary"));
  }
  const std::vector<core::Message> messages = TRY(core::list_context_messages(**conn, id));
  // Not wrapped in TRY, so that the error can carry its own prefix.
  auto summary = core::get_conversation_summary(**conn, id);
  if (!summary) {
    return std::unexpected(
        CommandError(fmt::format("Failed to load context summary: {}", summary.error().display())));
  }

  // boundary.index is where the messages not yet summarised begin; summary_applies tells whether
  // the stored summary may be carried into the new one.
  const core::HistoryStart boundary =
      core::find_summary_history_start(messages, *summary, std::nullopt);
  // The first value present wins: the conversation's, then the settings', then the constant. With
  // none and 5, it is 5; with 2 and 5, it is 2.
  const std::uint32_t keep = conversation.compression_keep_last_n.value_or(
      settings->default_compression_keep_last_n.value_or(kCommandKeepLastN));
  std::size_t start = boundary.index;
  // Names the last message to compress, or nothing when the range holds too few beyond those to
  // keep.
  auto end_id = core::find_compression_boundary(messages, start, keep, std::nullopt);
  if (!end_id && start > 0) {
    // Nothing new beyond the window since the stored summary: summarise the
    // whole range since the last clear afresh.
    start = core::history_start_after_clear(messages, std::nullopt);
    end_id = core::find_compression_boundary(messages, start, keep, std::nullopt);
  }
  if (!end_id) {
    return std::unexpected(CommandError("No messages to compress (not enough beyond keep-last-N)"));
  }
  // Turns the boundary id into an index. That message belongs to the range, so end + 1 is passed
  // below: start 4 with the boundary at index 9 passes 4 and 10.
  std::size_t end = start;
  while (end < messages.size() && messages[end].id != *end_id) ++end;

  const auto root = TRY(core::documents_root());
  core::DocumentOptions documents;
  documents.reading_enabled = settings->document_attachment_reading_enabled;
  auto history = core::build_history_messages(root, messages, start, end + 1, documents,
                                              std::nullopt, std::nullopt);
  if (!history) return std::unexpected(CommandError(history.error()));
  // A range with messages can still build no history; the model is not asked about nothing.
  if (history->messages.empty()) return std::unexpected(CommandError("No messages to compress"));

  CompressionRequest request;
  request.settings = *settings;
  request.conversation_id = id;
  request.messages = std::move(history->messages);
  // The stored summary is merged only if the range starts exactly where it stops. When the
  // fallback above has moved start back, the range holds the summarised messages themselves, and
  // adding the summary would count them twice.
  if (*summary && boundary.summary_applies && start == boundary.index) {
    request.earlier_summary = (*summary)->summary_text;
  }
  request.boundary_message_id = *end_id;
  // target is empty after this move, so the model lookup below reads request.target.
  request.target = std::move(*target);
  request.target.use_max_completion_tokens =
      compression_model_info(request.target.provider, request.target.model_id)
          .use_max_completion_tokens;
  conn.reset();  // no connection held across the model calls

  const CompressionServices services{state->db, state->master_key, *registry};
  auto saved = compress_conversation(services, request);
  if (!saved) return std::unexpected(CommandError(saved.error()));
  emit_conversation_compressed(ctx.app(), id, *saved);
  return core::conversation_summary_to_json(saved->summary);
}

CommandResult retry_compression(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto registry = TRY(ctx.state<providers::ProviderRegistry>("registry"));
  const std::string id = TRY(ctx.string("conversationId"));
  core::Conversation conversation;
  std::optional<core::ConversationSummaryRow> summary;
  {
    // The block ends the lease before the lookups and the model call; conversation and summary are
    // declared outside because they are needed after it.
    auto conn = TRY(state->db.acquire());
    conversation = TRY(core::get_conversation(*conn, id));
    summary = TRY(core::get_conversation_summary(*conn, id));
  }
  if (!summary) return std::unexpected(CommandError("No compression summary to retry"));
  // Source text of nothing but white space counts as missing.
  if (!summary->source_text || base::unicode::trim_white_space(*summary->source_text).empty()) {
    return std::unexpected(CommandError(
        "No compression source text saved (legacy summary). Compress again to enable retry."));
  }
  auto own = conversation_target(*state, conversation);
  if (!own) return std::unexpected(CommandError(own.error()));
  auto settings = settings_of(*state);
  if (!settings) return std::unexpected(CommandError(settings.error()));
  if (!uses_smart_summary(conversation, *settings)) {
    return std::unexpected(CommandError(
        "Compression retry is available only when the conversation uses smart_summary"));
  }

  const CompressionServices services{state->db, state->master_key, *registry};
  // The chosen target may differ from the conversation's own, which is moved in here. From this
  // point the model facts, the budget, the call and the stored model id all come from chosen.
  auto chosen = choose_compression_target(services, *settings, std::move(*own), false);
  if (!chosen) return std::unexpected(CommandError(chosen.error()));
  const auto info = compression_model_info(chosen->provider, chosen->model_id);
  chosen->use_max_completion_tokens = info.use_max_completion_tokens;
  const auto budget = compression_input_budget(info.context_window, *settings);
  // A prompt of only white space counts as unset and gives way to the built-in one.
  const std::string prompt =
      settings->compression_prompt &&
              !base::unicode::trim_white_space(*settings->compression_prompt).empty()
          ? *settings->compression_prompt
          : std::string(kInitialCompressionPrompt);
  // The saved source goes out as a single user message, so later changes to the conversation's
  // messages do not affect a retry.
  auto text = summarize_messages(services, *chosen, budget,
                                 {core::text_message("user", *summary->source_text)}, *settings,
                                 std::nullopt, prompt);
  if (!text) return std::unexpected(CommandError(text.error()));
  // Capped before narrowing: a plain cast would turn an estimate of 4294967296 into 0.
  const auto tokens =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(core::estimate_tokens(*text), UINT32_MAX));
  // Checked before the update, so a refused text leaves the old summary as it was.
  TRY(core::validate_summary_text(*text));
  auto conn = TRY(state->db.acquire());
  const auto updated = TRY(core::update_summary_text(*conn, id, *text, tokens, chosen->model_id));
  if (auto refused = core::check_summary_inline_media(updated)) {
    return std::unexpected(CommandError(*refused));
  }
  emit_summary_updated(ctx.app(), updated);
  return core::conversation_summary_to_json(updated);
}

CommandResult get_compression_summary(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("conversationId"));
  auto conn = TRY(state->db.acquire());
  const auto summary = TRY(core::get_conversation_summary(*conn, id));
  // Having no summary is a normal answer, JSON null, not an error.
  if (!summary) return Json();
  if (auto refused = core::check_summary_inline_media(*summary)) {
    return std::unexpected(CommandError(*refused));
  }
  return core::conversation_summary_to_json(*summary);
}

// Asks for neither strategy nor key, so a summary can still be removed after the conversation has
// left smart_summary.
CommandResult delete_compression(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("conversationId"));
  auto conn = TRY(state->db.acquire());
  TRY(core::delete_compression(*conn, id));
  return Json();
}

}  // namespace

std::vector<CommandSpec> compression_commands() {
  return {
      task_command("compress_context", compress_context),
      task_command("retry_compression", retry_compression),
      task_command("get_compression_summary", get_compression_summary),
      task_command("delete_compression", delete_compression),
  };
}

}  // namespace tarsk::app
