#pragma once

// The task that produces one assistant reply once a turn is prepared: the
// placeholder row ("partial"), the adapter, the model iterations (each read
// by consume_stream) with a tool-call step after every iteration that asks
// for tools, and the finalisation: the stored reply with its status, tokens
// and timing, the closing events, the release of the stream and run
// registrations, and the titles when asked for.
//
//   ReplyStreamHandle handle = spawn_stream_task(runner, std::move(input));
//   ReplyCompletion done = handle.completion.get();  // optional
//
// Also the storage of failures outside the stream (persist_terminal_error,
// persist_cancelled_assistant_message) shared with the preparing commands.

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/commands/turns/chat_stream_events.hpp"
#include "app/commands/turns/conversation_runs.hpp"
#include "app/commands/turns/turn_services.hpp"
#include "app/dispatch/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "core/types/conversation/conversation.hpp"
#include "core/types/model.hpp"
#include "core/types/provider_config.hpp"
#include "core/types/settings/app_settings.hpp"
#include "providers/adapter.hpp"
#include "providers/registry.hpp"

namespace tarsk::app {

inline constexpr std::string_view kMemoryToolName = "tarsk_memory";

enum class ReplyCompletionKind { completed, failed, cancelled };
struct ReplyCompletion {
  ReplyCompletionKind kind = ReplyCompletionKind::completed;
  std::string message;  // failed only
};

struct ReplyStreamHandle {
  std::string stream_id;
  std::string message_id;
  std::future<ReplyCompletion> completion;
};

struct StreamTaskInput {
  AppHandle app;
  AppStatePtr state;
  std::shared_ptr<const providers::ProviderRegistry> registry;
  std::shared_ptr<TurnServices> services;
  std::shared_ptr<ReplyJournal> journal;  // may be null

  core::Conversation conversation;
  core::AppSettings settings;
  core::ProviderConfig provider;
  std::optional<core::Model> model_metadata;
  providers::ProviderRequestContext request_context;

  std::string conversation_id;
  std::string message_id;
  std::string stream_id;
  std::string model_id;
  std::string parent_message_id;
  std::string user_text;
  std::string content_prefix;
  std::optional<std::int64_t> created_at;
  std::int32_t version_index = 0;
  bool skip_placeholder = false;
  bool placeholder_inactive = false;
  bool generate_title = false;

  std::vector<core::ChatMessage> messages;
  std::optional<std::uint64_t> context_budget;
  std::uint64_t fixed_message_count = 0;
  core::ContextStrategy context_strategy = core::ContextStrategy::raw_truncate;

  std::vector<std::string> enabled_mcp_server_ids;
  std::optional<std::vector<core::ChatTool>> tools;
  std::optional<MemoryContext> memory_binding;
  std::optional<std::uint32_t> thinking_budget;
  std::optional<std::string> thinking_level;
  std::optional<std::string> reasoning_profile;
  std::optional<std::string> thinking_param_style;
  std::optional<bool> use_max_completion_tokens;

  CancelFlag cancel;
  ActiveStreamRegistration stream_registration;
  ConversationRunGuard run_registration;
  // Where streamed inline images are staged; empty: the default folder.
  std::filesystem::path staging_dir;
};

// Starts the task on the runner's thread and returns at once.
ReplyStreamHandle spawn_stream_task(ReplyTaskRunner& runner, StreamTaskInput input);
// A handle whose completion is already known.
ReplyStreamHandle finished_reply_handle(std::string stream_id, std::string message_id,
                                        ReplyCompletion completion);
// The task body, run on the calling thread; `stop` asks it to end as
// cancelled.
void run_reply_stream_task(StreamTaskInput input, std::promise<ReplyCompletion> completion,
                           std::stop_token stop = {});

struct ToolCallResult {
  std::string text;
  bool is_error = false;
};
// One tool call of a reply: the memory tool in process, any other on the
// first enabled server offering it, raced against the server's time limit
// and the cancel flag; every failure is a result text ("Error: …").
ToolCallResult execute_tool_call(const TurnServices& services,
                                 const std::vector<std::string>& server_ids,
                                 const std::optional<MemoryContext>& memory,
                                 const CancelFlag& cancel, const core::ToolCall& call);

// "{message}\n\nBase URL: {url|(not set)}\nAPI Path: {path|(default)}\nModel:
// {model}\nProvider: {name} ({type name})".
std::string error_details_text(std::string_view message, const core::ProviderConfig& provider,
                               const providers::ProviderRequestContext& context,
                               std::string_view model_id);

// ---- failures outside the stream

// The failed step's message as the assistant message's content, status
// "error", and the conversation's count raised; the error texts of the
// failed step otherwise ("Failed to load terminal assistant message: …",
// "Terminal message is not an assistant message in this conversation",
// "Failed to persist terminal assistant error: …", "Failed to persist
// assistant message count: …").
std::expected<void, std::string> persist_terminal_error(const core::DbPool& db,
                                                        std::string_view conversation_id,
                                                        std::string_view message_id,
                                                        std::string_view content);

struct CancelledReply {
  std::string conversation_id;
  std::string message_id;
  std::string parent_message_id;
  std::string provider_id;
  std::string model_id;
  std::string content;
  std::int64_t created_at = 0;
  std::int32_t version_index = 0;
  bool deactivate_siblings = false;
  bool increment_count = false;
  bool is_active = true;
};
// A reply without a final answer ("partial"), in one transaction.
std::expected<void, std::string> persist_cancelled_assistant_message(const core::DbPool& db,
                                                                     const CancelledReply& reply);

}  // namespace tarsk::app
