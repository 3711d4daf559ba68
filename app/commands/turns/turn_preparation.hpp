#pragma once

// The preparation of one assistant reply, shared by every command that
// starts one: `send_message` (a new user message), `regenerate_message` (a
// new active version of an earlier answer, with the answer's own model) and
// `stream_model_target` (a version with a model chosen for this reply: a
// regeneration with another model, or one target of a multi-model run).
//
//   ReplyPreparation prep{...};          // what the command worked out
//   auto handle = prepare_reply(std::move(prep), kRegenerateTurn);
//
// One pipeline: conversation, provider and key, settings, model, stored
// history, system prompt, memory, retrieval, summary, history, tools, input
// budget, automatic compression, then the reply task. A `TurnPolicy` says
// where the kinds differ:
//   - whether the command registered the stream (with the conversation run)
//     or the pipeline registers the stream itself; a conversation run the
//     command began moves into the reply task either way;
//   - when the reply row is written: by the reply task (a new message), after
//     retrieval (a regeneration), or before retrieval (a model target);
//   - how a failed set-up step is reported: a new message only releases its
//     registration (the command rolls the user message back); once a reply
//     row exists the failure is recorded on it and announced
//     (report_setup_failure);
//   - where the history stops: a regenerated answer's history ends at its
//     user message.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/turns/conversation_runs.hpp"
#include "app/commands/turns/reply_stream_task.hpp"
#include "app/commands/turns/turn_services.hpp"
#include "app/dispatch/app_handle.hpp"
#include "core/types/chat.hpp"
#include "core/types/conversation/conversation.hpp"
#include "core/types/conversation/message.hpp"
#include "core/types/model.hpp"
#include "core/types/settings/app_settings.hpp"
#include "providers/registry.hpp"

namespace tarsk::app {

enum class ReplyRowTiming {
  by_task,           // the reply task inserts it
  after_retrieval,   // the preparation, once retrieval is done
  before_retrieval,  // the preparation, right after registering the stream
};

struct TurnPolicy {
  // The command registered the stream; otherwise the pipeline does.
  bool command_registers_stream = true;
  ReplyRowTiming reply_row = ReplyRowTiming::by_task;
  // The history (and its start) end at the user message being answered.
  bool stop_at_user_message = false;
  // The prefix of the preparation's log lines.
  std::string_view log_prefix = "[send_message]";
  // The over-budget text's wording: "the model" or "the target model".
  std::string_view budget_subject = "model";
};

inline constexpr TurnPolicy kSendTurn{};
inline constexpr TurnPolicy kRegenerateTurn{true, ReplyRowTiming::after_retrieval, true,
                                            "[send_message]", "model"};
inline constexpr TurnPolicy kModelTargetTurn{false, ReplyRowTiming::before_retrieval, true,
                                             "[regenerate_with_model]", "target model"};

// The shared handles a reply needs, from the program's managed state.
struct TurnHandles {
  std::shared_ptr<const providers::ProviderRegistry> registry;
  std::shared_ptr<TurnServices> services;
  std::shared_ptr<ReplyTaskRunner> runner;
  std::shared_ptr<ReplyJournal> journal;  // may be null
};
// The handles registered in `app.states`; an error text when the registry
// or the runner is missing.
std::expected<TurnHandles, std::string> turn_handles(const AppHandle& app);

struct ReplyPreparation {
  AppHandle app;
  AppStatePtr state;
  TurnHandles handles;

  core::Message user;  // the user message the reply answers
  std::string stream_id;
  std::string reply_id;  // new_uuid() unless given
  // This turn's provider and model in place of the conversation's (nothing
  // is written back).
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::int32_t version_index = 0;
  // The row's created_at; absent: one second after the user message for a
  // new message, else the current time, though never before the user
  // message (core::new_version_created_at).
  std::optional<std::int64_t> created_at;
  // A companion version stays inactive and leaves the active one alone.
  bool companion = false;
  // Ask the reply task for titles when the conversation counts at most one
  // message (its first exchange); the task still checks auto_generate_title.
  bool title_on_first_exchange = false;
  std::optional<std::string> content_prefix;

  std::optional<std::vector<std::string>> mcp_server_ids;
  std::optional<std::vector<std::string>> knowledge_base_ids;
  std::optional<std::vector<std::string>> memory_namespace_ids;
  std::optional<std::string> thinking_level;
  std::optional<std::uint32_t> thinking_budget;
  core::MultiModelContinuationMode mode = core::MultiModelContinuationMode::selected;

  // Set by commands that registered the stream themselves
  // (command_registers_stream); a model target's preparation registers its
  // own.
  CancelFlag cancel;
  ActiveStreamRegistration stream;
  // The conversation run the command began, if any: it moves into the reply
  // task and is finished (with its event) on the cancellation paths; a
  // failed preparation drops it, which announces its end too.
  ConversationRunGuard run;
  // A model target may stream beside another reply of the conversation.
  bool stream_beside = false;
};

// Runs the pipeline. A handle on success: the started reply's, or one whose
// completion is already known when the turn ended during its preparation
// (stopped, or a model target still over budget). An error text otherwise;
// by then every registration is released.
std::expected<ReplyStreamHandle, std::string> prepare_reply(ReplyPreparation in,
                                                            const TurnPolicy& policy);

// ---- the pieces a turn shares with get_context_usage

// The stored model record; none when the provider has no such model.
// "Failed to load model metadata for {provider}/{model}: {error}".
std::expected<std::optional<core::Model>, std::string> load_model_metadata(
    const core::DbPool& db, std::string_view provider_id, std::string_view model_id);
// The conversation's prompt, else its category's, else the default setting.
std::expected<std::optional<std::string>, std::string> resolve_system_prompt(
    const core::DbPool& db, const core::Conversation& conversation,
    const core::AppSettings& settings);
// A model without metadata counts as able to call functions.
bool can_call_tools(const std::optional<core::Model>& model);

struct TurnTools {
  std::vector<std::string> server_ids;
  std::optional<std::vector<core::ChatTool>> tools;
};
TurnTools collect_turn_tools(const ToolServers* servers,
                             const std::optional<std::vector<std::string>>& ids,
                             const std::optional<core::Model>& model);
std::uint64_t estimate_tool_tokens(const std::optional<std::vector<core::ChatTool>>& tools);
std::optional<std::uint32_t> resolve_output_reserve(const core::Conversation& conversation,
                                                    const std::optional<core::Model>& model,
                                                    const core::AppSettings& settings);

// ---- failed set-up steps

// What a preparation knows of a reply whose row already exists.
struct StreamFailureContext {
  AppHandle app;
  const core::DbPool* db = nullptr;
  ReplyIdentity id;
};
// A failed step: with a context its message is stored on the reply row
// (status "error", counted) and, when this call released the registration,
// chat-stream-error ("stream_setup_error", or "message_persistence_error"
// with "{message}; {storage error}") and chat-stream-terminal (error) are
// sent; without one the registration is only released. Returns the text
// reported.
std::string report_setup_failure(const std::optional<StreamFailureContext>& context,
                                 ActiveStreamRegistration& stream, std::string message);

}  // namespace tarsk::app
