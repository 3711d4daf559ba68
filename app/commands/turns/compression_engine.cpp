/*
 * Folds a conversation's messages, batch by batch, into one summary text through a chat model and
 * stores it with its marker. Control runs from compress_conversation to resolve_compression_model,
 * which picks the model, derives an input budget from its context window and hands both to
 * summarize_messages. Nothing is kept between calls: services and request carry all the input.
 * Failures travel back as text, and a failure at one step ends the whole run before anything is
 * saved. The emit functions stand apart and need a finished save or summary record.
 */
#include "app/commands/turns/compression_engine.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <deque>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/context/chat_text.hpp"
#include "core/context/context_manager.hpp"
#include "core/redaction.hpp"
#include "core/repo/provider/key_secrets.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/types/attachment_checks.hpp"
#include "platform/event_sink.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kCompressionEngineLogTarget = "tarsk_app::compression";
// Used both as the reserve in compression_input_budget and as the request's max_tokens; the two
// must stay equal, or the budget reserves the wrong room for the answer.
constexpr std::uint32_t kDefaultOutputLimit = 1024;
// Taken whole as the batch size, not quartered. Without a budget the overflow split in
// summarize_messages never runs, so this is the only size aimed for.
constexpr std::uint64_t kUnknownBudgetBatch = 8192;
constexpr double kDefaultTemperature = 0.3;

std::uint64_t sum_tokens(const std::vector<core::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += core::estimate_message_tokens(m);
  return total;
}

// The configured compression model, when one is set and usable; nothing to
// use the conversation's own model.
std::expected<std::optional<CompressionChatTarget>, std::string> configured_target(
    const CompressionServices& services, const core::AppSettings& settings, bool log_fallbacks) {
  // One id without the other counts as not configured. An empty optional means "use the
  // conversation's model", while an error stops the compression.
  if (!settings.compression_provider_id || !settings.compression_model_id) return std::nullopt;
  auto provider = core::get_provider(services.db, *settings.compression_provider_id);
  if (!provider) {
    // Only a missing provider falls back. Another database error is returned, so a failed read is
    // not mistaken for a deleted provider.
    if (provider.error().kind() == core::CoreError::Kind::NotFound) {
      if (log_fallbacks) {
        base::log::warn(kCompressionEngineLogTarget,
                        "Compression model provider not found, falling back to conversation model");
      }
      return std::nullopt;
    }
    return std::unexpected(
        fmt::format("Failed to load compression provider: {}", provider.error().display()));
  }
  if (provider->keys.empty()) {
    if (log_fallbacks) {
      base::log::warn(kCompressionEngineLogTarget,
                      "Compression model provider has no key, falling back to conversation model");
    }
    return std::nullopt;
  }
  const core::ProviderKey& key = provider->keys.front();
  auto secret = core::decrypt_secret(key.key_encrypted, services.master_key);
  // A key that exists but does not decrypt is an error, not a reason to fall back.
  if (!secret) return std::unexpected(secret.error().display());
  CompressionChatTarget target;
  target.model_id = *settings.compression_model_id;
  target.key_id = key.id;
  target.api_key = std::move(*secret);
  // Must come before the provider is moved into the target below, because the lookup reads its
  // model list.
  target.use_max_completion_tokens =
      compression_model_info(*provider, target.model_id).use_max_completion_tokens;
  target.provider = std::move(*provider);
  return target;
}

}  // namespace

std::expected<CompressionChatTarget, std::string> choose_compression_target(
    const CompressionServices& services, const core::AppSettings& settings,
    CompressionChatTarget conversation_target, bool log_fallbacks) {
  auto configured = configured_target(services, settings, log_fallbacks);
  if (!configured) return std::unexpected(std::move(configured).error());
  // The first star opens the expected, the second the optional inside it; both were tested just
  // above.
  if (*configured) return std::move(**configured);
  return conversation_target;
}

std::optional<std::uint64_t> compression_input_budget(std::optional<std::uint32_t> context_window,
                                                      const core::AppSettings& settings) {
  if (!context_window) return std::nullopt;
  const std::uint64_t window = *context_window;
  const std::uint64_t reserve = settings.compression_max_tokens.value_or(kDefaultOutputLimit);
  // With a window of 8000 and a reserve of 1024, 8000 / 50 = 160 is raised to 512, giving 8000 -
  // 1024 - 512 = 6464. With 128000 the margin is 2560 and the budget 124416.
  const std::uint64_t margin = std::clamp<std::uint64_t>(window / 50, 512, 8192);
  // The values are unsigned, so a reserve larger than the window would wrap to a huge budget
  // without this test. The resulting 0 is still a known budget, unlike nullopt.
  const std::uint64_t after_reserve = window > reserve ? window - reserve : 0;
  return after_reserve > margin ? after_reserve - margin : 0;
}

CompressionModelInfo compression_model_info(const core::ProviderConfig& provider,
                                            std::string_view model_id) {
  for (const core::Model& model : provider.models) {
    if (model.model_id != model_id) continue;
    CompressionModelInfo info;
    info.context_window = model.context_window;
    if (model.param_overrides) {
      info.use_max_completion_tokens = model.param_overrides->use_max_completion_tokens;
    }
    return info;
  }
  // An unlisted model has no window, so its budget is unknown and summarize_messages uses the
  // fixed batch size.
  return {};
}

std::expected<std::string, std::string> summarize_messages(
    const CompressionServices& services, const CompressionChatTarget& target,
    std::optional<std::uint64_t> budget, const std::vector<core::ChatMessage>& messages,
    const core::AppSettings& settings, const std::optional<std::string>& starting_summary,
    const std::optional<std::string>& prompt_override) {
  // The other three quarters leave room for the prompt and the running summary, which share the
  // request. A budget of 6464 gives batches of 1616.
  const std::uint64_t batch_budget = budget ? *budget / 4 : kUnknownBudgetBatch;
  auto batches = core::truncate_to_summary_budget(messages, batch_budget);
  if (!batches) return std::unexpected(batches.error().display());
  // Guarantees at least one pass through the loop, so running holds a value at the final return
  // even without a starting summary.
  if (batches->empty()) return std::unexpected("No messages to compress");

  const std::uint32_t output_limit = settings.compression_max_tokens.value_or(kDefaultOutputLimit);
  const std::vector<std::string> secrets =
      providers::call_secret_texts(target.provider, target.api_key);
  std::optional<std::string> running = starting_summary;
  std::deque<std::vector<core::ChatMessage>> queue(std::make_move_iterator(batches->begin()),
                                                   std::make_move_iterator(batches->end()));
  while (!queue.empty()) {
    std::vector<core::ChatMessage> batch = std::move(queue.front());
    queue.pop_front();
    // Chosen anew for each batch: without a starting summary the first answered batch gets the
    // initial prompt and later ones the merge prompt. A batch that is split keeps its prompt
    // choice, since running has not changed.
    const std::string_view prompt = prompt_override ? std::string_view(*prompt_override)
                                    : running       ? kMergeCompressionPrompt
                                                    : kInitialCompressionPrompt;
    auto request_messages = core::build_summary_request(batch, running, prompt);
    const std::uint64_t request_tokens = sum_tokens(request_messages);
    if (budget && request_tokens > *budget) {
      const std::uint64_t own = sum_tokens(batch);
      // Splitting shrinks only the batch, not the prompt or running summary. Below 2 tokens, own /
      // 2 would be 0 and nothing is left to split.
      if (own < 2) {
        return std::unexpected(fmt::format(
            "Compression prompt framing exceeds the model input budget: required {} tokens, "
            "available {}",
            request_tokens, *budget));
      }
      auto pieces = core::truncate_to_summary_budget(batch, own / 2);
      if (!pieces) return std::unexpected(pieces.error().display());
      // Pushed in reverse so the oldest piece ends up in front: A, B, C go in as C, B, A. Later
      // messages must be merged after earlier ones for the newest information to win.
      for (auto it = pieces->rbegin(); it != pieces->rend(); ++it) queue.push_front(std::move(*it));
      // No model was called; the pieces are measured again and may be split further.
      continue;
    }
    const providers::ProviderAdapter* adapter =
        services.registry.get(target.provider.provider_type.as_str());
    if (adapter == nullptr) return std::unexpected("Provider adapter not found");
    auto ctx = providers::build_provider_request_context(target.provider, target.api_key,
                                                         target.key_id, settings);
    ctx.stop = services.stop;
    core::ChatRequest request;
    request.model = target.model_id;
    request.messages = std::move(request_messages);
    request.temperature = settings.compression_temperature
                              ? base::json::f32_as_double(*settings.compression_temperature)
                              : kDefaultTemperature;
    if (settings.compression_top_p) {
      request.top_p = base::json::f32_as_double(*settings.compression_top_p);
    }
    request.max_tokens = output_limit;
    request.stream = false;
    request.use_max_completion_tokens = target.use_max_completion_tokens;
    auto reply = adapter->chat(ctx, std::move(request));
    if (!reply) {
      return std::unexpected(core::redacted_error_detail(
          fmt::format("Summary generation failed: {}", reply.error().display()), secrets));
    }
    if (core::find_data_image_uri(reply->content)) {
      return std::unexpected("Summary generation returned inline image data");
    }
    // Trimming serves only this test; the text itself is kept as received.
    if (base::unicode::trim_white_space(reply->content).empty()) {
      return std::unexpected("Summary generation returned empty content");
    }
    // A count of 0 is treated as not reported and replaced by an estimate.
    const std::uint64_t size = reply->usage.completion_tokens > 0
                                   ? reply->usage.completion_tokens
                                   : core::estimate_tokens(reply->content);
    if (size > output_limit) {
      return std::unexpected(fmt::format(
          "Generated summary exceeds the configured output limit: {} > {}", size, output_limit));
    }
    // Replaces the old summary instead of appending, since the old one was already part of the
    // request.
    running = std::move(reply->content);
  }
  return std::move(*running);
}

std::expected<CompressionGeneration, std::string> resolve_compression_model(
    const CompressionServices& services, const CompressionRequest& request) {
  auto chosen = choose_compression_target(services, request.settings, request.target, true);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  const CompressionChatTarget& target = *chosen;

  CompressionGeneration out;
  out.source_text = core::build_summary_transcript(request.messages, request.earlier_summary);
  // Looked up for the chosen model, whose window may differ from that of the conversation's model.
  const auto info = compression_model_info(target.provider, target.model_id);
  const auto budget = compression_input_budget(info.context_window, request.settings);
  auto summary = summarize_messages(services, target, budget, request.messages, request.settings,
                                    request.earlier_summary, request.settings.compression_prompt);
  if (!summary) return std::unexpected(std::move(summary).error());
  out.summary_text = std::move(*summary);
  out.model_used = target.model_id;
  // Capped before the cast, which would otherwise wrap a larger count to a small one.
  out.token_count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(core::estimate_tokens(out.summary_text), UINT32_MAX));
  return out;
}

std::expected<core::SavedCompression, std::string> compress_conversation(
    const CompressionServices& services, const CompressionRequest& request) {
  auto generated = resolve_compression_model(services, request);
  if (!generated) return std::unexpected(std::move(generated).error());
  // Acquired only after the last model answer, so no connection is held during slow calls.
  auto conn = services.db.acquire();
  if (!conn) {
    return std::unexpected(fmt::format("Failed to save summary and marker atomically: {}",
                                       core::CoreError(conn.error()).display()));
  }
  return core::save_summary_and_marker(
      **conn, request.conversation_id,
      core::SummaryContent{generated->summary_text, request.boundary_message_id,
                           generated->source_text, generated->token_count, generated->model_used});
}

void emit_conversation_compressed(const AppHandle& app, std::string_view conversation_id,
                                  const core::SavedCompression& saved) {
  // Without a sink nothing is sent; the stored summary is unaffected.
  if (app.events == nullptr) return;
  nlohmann::ordered_json payload;
  payload["conversation_id"] = conversation_id;
  payload["marker_message"] = core::message_to_json(saved.marker);
  payload["summary"] = core::conversation_summary_to_json(saved.summary);
  app.events->emit(kConversationCompressedEvent, payload);
}

void emit_summary_updated(const AppHandle& app, const core::ConversationSummaryRow& summary) {
  if (app.events == nullptr) return;
  app.events->emit(kSummaryUpdatedEvent, core::conversation_summary_to_json(summary));
}

}  // namespace tarsk::app
