#pragma once

// Conversation titles written by a model from the first exchange.
//
// generate_conversation_title picks the model (the title model of the
// settings when both of its keys are set and it is usable, else the
// conversation's), sends "User: {question}" plus the first 500 characters of
// the answer, cleans the answer and retries once with 4096 output tokens
// when it comes back empty. It stores nothing and emits nothing; the callers
// do, in this order:
//   automatic title (the reply task, after the first reply):
//     provisional title from the question, conversation-title-updated;
//     conversation-title-generating {generating: true};
//     on success the title saved, conversation-title-updated, then
//     conversation-title-generating {generating: false, error: null};
//     on failure conversation-title-generating {generating: false, error}.
//   regenerate_conversation_title {conversationId} -> null: the same from
//     conversation-title-generating {generating: true} on, in the background.
// Error texts that quote a provider's answer have the key in use redacted.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_handle.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/types/provider_config.hpp"
#include "core/types/settings/app_settings.hpp"
#include "providers/adapter.hpp"
#include "providers/registry.hpp"

namespace tarsk::app {

inline constexpr std::string_view kDefaultTitlePrompt =
    "You are a title generator. Based on the conversation below, generate a concise and "
    "descriptive title (maximum 30 characters). Reply with the title only, no quotes or extra "
    "text.";
inline constexpr std::string_view kTitleGeneratingEvent = "conversation-title-generating";
inline constexpr std::string_view kTitleUpdatedEvent = "conversation-title-updated";

struct TitleInput {
  std::string user_text;
  std::string assistant_text;  // may be empty
  // The conversation's model and its provider with the call context built
  // for it: the fallback when no title model is usable.
  std::string model_id;
  core::ProviderConfig provider;
  providers::ProviderRequestContext context;
  core::AppSettings settings;
};

// The cleaned title (sanitize_generated_title), or "AI-generated title
// contains inline image data".
std::expected<std::string, std::string> validate_generated_title(std::string_view answer);

std::expected<std::string, std::string> generate_conversation_title(
    const core::DbPool& db, const core::MasterKey& master_key,
    const providers::ProviderRegistry& registry, const TitleInput& input);

void emit_conversation_title_generating(const AppHandle& app, std::string_view conversation_id,
                                        bool generating, const std::optional<std::string>& error);
void emit_conversation_title_updated(const AppHandle& app, std::string_view conversation_id,
                                     std::string_view title);

// The automatic title after a conversation's first reply, in the event order
// above. Runs in the caller's task.
void run_automatic_title(const core::DbPool& db, const core::MasterKey& master_key,
                         const providers::ProviderRegistry& registry, const AppHandle& app,
                         std::string_view conversation_id, const TitleInput& input);

std::vector<CommandSpec> title_commands();

}  // namespace tarsk::app
