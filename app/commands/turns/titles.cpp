/*
 * Asks a model for a short conversation title, stores it and reports progress through two events.
 * The automatic path and the regenerate command differ in how they collect their input, then share
 * one helper that generates, saves and emits the closing events. Generation settles on a provider,
 * key and model, sends a non-streaming request and repeats it at most once when the cleaned answer
 * is empty. Expected failures travel as error strings into the closing event with
 * generating=false. Each path emits generating=true itself before it enters the helper.
 */
#include "app/commands/turns/titles.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "app/state/app_state.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/redaction.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/provider/key_secrets.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "core/types/attachment_checks.hpp"
#include "core/types/content_cleaning.hpp"
#include "platform/event_sink.hpp"
#include "platform/worker_pool.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kTitlesLogTarget = "tarsk_app::titles";
// Used when the settings give no limit. An empty title at this budget leads to one more try with
// kRetryTitleMaxTokens.
constexpr std::uint32_t kDefaultTitleMaxTokens = 1024;
// Also the threshold for retrying: a request that already allowed this many tokens is not
// repeated, since the second try would get no larger budget.
constexpr std::uint32_t kRetryTitleMaxTokens = 4096;
constexpr std::size_t kAnswerExcerptChars = 500;
constexpr double kDefaultTitleTemperature = 0.3;

// The three values belong together and are replaced as a whole, so the key inside the context is
// always the one for this provider and model.
struct TitleTarget {
  core::ProviderConfig provider;
  providers::ProviderRequestContext context;
  std::string model_id;
};

// A title model that cannot be used is no error: each failing lookup logs a warning and the
// conversation's own model is taken. When only one of the two title settings is present, the
// fallback is taken without a log line.
TitleTarget choose_title_target(const core::DbPool& db, const core::MasterKey& master_key,
                                const TitleInput& input) {
  const auto& s = input.settings;
  TitleTarget fallback{input.provider, input.context, input.model_id};
  if (!s.title_summary_provider_id || !s.title_summary_model_id) return fallback;
  auto provider = core::get_provider(db, *s.title_summary_provider_id);
  if (!provider) {
    base::log::warn(kTitlesLogTarget, "Title summary provider not found, falling back: {}",
                    provider.error().display());
    return fallback;
  }
  auto key = core::get_active_provider_key(db, provider->id);
  if (!key) {
    base::log::warn(kTitlesLogTarget, "Title summary provider has no active key, falling back: {}",
                    key.error().display());
    return fallback;
  }
  auto secret = core::decrypt_secret(key->key_encrypted, master_key);
  if (!secret) {
    base::log::warn(kTitlesLogTarget, "Title summary key decrypt failed, falling back: {}",
                    secret.error().display());
    return fallback;
  }
  // The context in the input carries the conversation provider's key, so a different provider
  // needs one built from its own key.
  auto context = providers::build_provider_request_context(*provider, std::move(*secret), key->id,
                                                           input.settings);
  return TitleTarget{std::move(*provider), std::move(context), *s.title_summary_model_id};
}

// The question goes in whole and only the answer is shortened. "Hi" and "Hello" give "User: Hi", a
// blank line, then "Assistant: Hello"; an empty answer leaves out the second part.
std::string title_user_text(const TitleInput& input) {
  std::string text = fmt::format("User: {}", input.user_text);
  if (!input.assistant_text.empty()) {
    text += fmt::format("\n\nAssistant: {}", base::unicode::first_code_points(input.assistant_text,
                                                                              kAnswerExcerptChars));
  }
  return text;
}

}  // namespace

// An empty title counts as success here. generate_conversation_title relies on that to tell an
// empty answer, which it may retry, from a rejected one, which it returns at once.
std::expected<std::string, std::string> validate_generated_title(std::string_view answer) {
  std::string title = core::sanitize_generated_title(answer);
  // Checked on the cleaned text, because that is what would be stored and shown.
  if (core::find_data_image_uri(title)) {
    return std::unexpected("AI-generated title contains inline image data");
  }
  return title;
}

std::expected<std::string, std::string> generate_conversation_title(
    const core::DbPool& db, const core::MasterKey& master_key,
    const providers::ProviderRegistry& registry, const TitleInput& input) {
  const TitleTarget target = choose_title_target(db, master_key, input);
  const auto& s = input.settings;

  core::ChatRequest request;
  request.model = target.model_id;
  request.messages = {core::text_message("system", s.title_summary_prompt.value_or(
                                                       std::string(kDefaultTitlePrompt))),
                      core::text_message("user", title_user_text(input))};
  // A temperature is sent in every request, 0.3 if none is set, while top_p is left out unless the
  // settings name one.
  request.temperature = s.title_summary_temperature
                            ? base::json::f32_as_double(*s.title_summary_temperature)
                            : kDefaultTitleTemperature;
  if (s.title_summary_top_p) request.top_p = base::json::f32_as_double(*s.title_summary_top_p);
  request.max_tokens = s.title_summary_max_tokens.value_or(kDefaultTitleMaxTokens);
  request.stream = false;
  // A failed lookup is ignored on purpose of the title: the override stays unset and the request
  // is still sent.
  if (auto model = core::get_provider_model(db, target.provider.id, target.model_id);
      model && model->param_overrides) {
    request.use_max_completion_tokens = model->param_overrides->use_max_completion_tokens;
  }

  const std::string type_key(target.provider.provider_type.as_str());
  const providers::ProviderAdapter* adapter = registry.get(type_key);
  if (adapter == nullptr) {
    const std::string error = fmt::format("Adapter not found for provider type: {}", type_key);
    base::log::error(kTitlesLogTarget, "[title-gen] {}", error);
    return std::unexpected(error);
  }
  // Taken from the target actually called, which may be the title provider and not the
  // conversation's, so the redaction below covers the right key.
  const auto secrets = providers::call_secret_texts(target.provider.provider_type, target.context);
  // With no configured limit, attempt 0 runs with 1024 tokens and an empty title raises the limit
  // to 4096; attempt 1 is the last, as attempt > 0 then breaks. With a configured limit of 8000
  // the loop ends after attempt 0.
  for (int attempt = 0;; ++attempt) {
    auto reply = adapter->chat(target.context, request);
    if (!reply) {
      // Redaction comes before both the log and the return, because the returned text also ends up
      // in an event.
      const std::string error = core::redacted_error_detail(
          fmt::format("Chat API error: {}", reply.error().display()), secrets);
      base::log::error(kTitlesLogTarget, "[title-gen] {}", error);
      return std::unexpected(error);
    }
    auto title = validate_generated_title(reply->content);
    if (!title) return title;
    if (!title->empty()) {
      base::log::info(kTitlesLogTarget, "[title-gen] Generated title: {}", *title);
      return title;
    }
    if (attempt > 0 || request.max_tokens.value_or(0) >= kRetryTitleMaxTokens) break;
    request.max_tokens = kRetryTitleMaxTokens;
    base::log::warn(kTitlesLogTarget,
                    "[title-gen] Empty title returned with a small output budget; retrying with {} "
                    "tokens",
                    kRetryTitleMaxTokens);
  }
  base::log::error(kTitlesLogTarget, "[title-gen] {}", "AI returned empty title");
  return std::unexpected("AI returned empty title");
}

void emit_conversation_title_generating(const AppHandle& app, std::string_view conversation_id,
                                        bool generating, const std::optional<std::string>& error) {
  // Without an event sink the titles are still generated and saved; only the notices are dropped.
  if (app.events == nullptr) return;
  nlohmann::ordered_json payload;
  payload["conversation_id"] = conversation_id;
  payload["generating"] = generating;
  // The field is present in every payload, as null when there is no error, so listeners see the
  // same three keys each time.
  payload["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json();
  app.events->emit(kTitleGeneratingEvent, payload);
}

void emit_conversation_title_updated(const AppHandle& app, std::string_view conversation_id,
                                     std::string_view title) {
  if (app.events == nullptr) return;
  nlohmann::ordered_json payload;
  payload["conversation_id"] = conversation_id;
  payload["title"] = title;
  app.events->emit(kTitleUpdatedEvent, payload);
}

namespace {

// Generation, save and the closing events shared by both paths.
void generate_and_save(const core::DbPool& db, const core::MasterKey& master_key,
                       const providers::ProviderRegistry& registry, const AppHandle& app,
                       std::string_view conversation_id, const TitleInput& input,
                       std::string_view failure_log, std::string_view save_failure_log) {
  // Each return below emits generating=false once, which closes the state the caller opened with
  // generating=true. A new early return has to do the same.
  auto title = generate_conversation_title(db, master_key, registry, input);
  if (!title) {
    base::log::warn(kTitlesLogTarget, "{}: {}", failure_log, title.error());
    emit_conversation_title_generating(app, conversation_id, false, title.error());
    return;
  }
  // The lambda gives TRY a function returning a Result to leave from, since the outer one returns
  // void. It also gives the connection back before any event is sent.
  auto saved = [&]() -> core::Result<void> {
    auto conn = TRY(db.acquire());
    return core::update_conversation_title(*conn, conversation_id, *title);
  }();
  if (!saved) {
    const std::string error = saved.error().display();
    base::log::error(kTitlesLogTarget, "{}: {}", save_failure_log, error);
    emit_conversation_title_generating(app, conversation_id, false,
                                       fmt::format("Failed to save title: {}", error));
    return;
  }
  // The new title goes out before the closing event, so a listener already has it when the busy
  // state ends.
  emit_conversation_title_updated(app, conversation_id, *title);
  emit_conversation_title_generating(app, conversation_id, false, std::nullopt);
}

// Everything that can be checked up front is checked before the first event. A failure up to there
// is the command's own error and leaves no generating state open.
CommandResult regenerate_conversation_title(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto registry = TRY(ctx.state<providers::ProviderRegistry>("registry"));
  const std::string id = TRY(ctx.string("conversationId"));
  TitleInput input;
  {
    // The block returns this connection before the calls below, which are given the pool itself,
    // so one command does not hold a connection while asking for another.
    auto conn = TRY(state->db.acquire());
    const core::Conversation conversation = TRY(core::get_conversation(*conn, id));
    const auto messages = TRY(core::list_active_messages(*conn, id));
    bool have_user = false;
    bool have_assistant = false;
    // Takes the first message of each role in list order. The flags, not the text, mark a role as
    // found, so an empty first question is not replaced by a later one.
    for (const auto& m : messages) {
      if (m.role == core::MessageRole::user && !have_user) {
        input.user_text = m.content;
        have_user = true;
      } else if (m.role == core::MessageRole::assistant && !have_assistant) {
        input.assistant_text = m.content;
        have_assistant = true;
      }
    }
    if (input.user_text.empty()) {
      return std::unexpected(CommandError("No user message found to generate title from"));
    }
    input.model_id = conversation.model_id;
    input.provider = TRY(core::get_provider(*conn, conversation.provider_id));
  }
  // The conversation's provider must have a usable key even if a title model is configured,
  // because it is the fallback that generation may need.
  const core::ProviderKey key = TRY(core::get_active_provider_key(state->db, input.provider.id));
  std::string secret = TRY(core::decrypt_secret(key.key_encrypted, state->master_key));
  input.settings = TRY(core::load_settings(state->db));
  input.context = providers::build_provider_request_context(input.provider, std::move(secret),
                                                            key.id, input.settings);

  const AppHandle app = ctx.app();
  emit_conversation_title_generating(app, id, true, std::nullopt);
  // Captured by value, since the work may still run on a worker after the command and its context
  // are gone.
  auto work = [state, registry, app, id, input = std::move(input)] {
    try {
      generate_and_save(state->db, state->master_key, *registry, app, id, input,
                        "Title regeneration failed", "Failed to save regenerated title");
    } catch (const std::exception& e) {
      base::log::error(kTitlesLogTarget, "title regeneration stopped: {}", e.what());
    }
  };
  // Without a worker pool (or once it no longer takes work) the title is
  // written before the command answers.
  if (app.workers == nullptr || !app.workers->spawn(work)) work();
  // The answer holds neither title nor failure, because the work may still be running; both reach
  // the listener through the events.
  return Json();
}

}  // namespace

void run_automatic_title(const core::DbPool& db, const core::MasterKey& master_key,
                         const providers::ProviderRegistry& registry, const AppHandle& app,
                         std::string_view conversation_id, const TitleInput& input) {
  // The question itself gives a title at once. If generation fails later, nothing takes this one
  // back, so it stays as the conversation's title.
  const std::string provisional = core::sanitize_generated_title(input.user_text);
  auto stored = [&]() -> core::Result<void> {
    auto conn = TRY(db.acquire());
    return core::update_conversation_title(*conn, conversation_id, provisional);
  }();
  if (stored) {
    emit_conversation_title_updated(app, conversation_id, provisional);
  } else {
    // Failing to store the provisional title is only logged; the generated one is still attempted
    // and has its own save.
    base::log::error(kTitlesLogTarget, "Failed to auto-update title: {}", stored.error().display());
  }
  emit_conversation_title_generating(app, conversation_id, true, std::nullopt);
  generate_and_save(db, master_key, registry, app, conversation_id, input,
                    "Auto title generation failed", "Failed to update AI-generated title");
}

std::vector<CommandSpec> title_commands() {
  return {task_command("regenerate_conversation_title", regenerate_conversation_title)};
}

}  // namespace tarsk::app
