/*
 * Connects the interface's commands to the multi-model run manager and carries out a run's steps
 * on the conversation side. A handler reads its arguments, gets the manager from the shared state
 * and returns the run's snapshot as JSON; start, stop and skip also build an environment for the
 * manager. That environment holds the app, the state, a runner and a ConversationMultiModelSteps,
 * through which the run stores the question, starts a target's stream, records a failed target or
 * cancels streams. The same environment can be built without a command, from the app handle alone.
 */
#include "app/multi_model_run/multi_model_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/conversations/regeneration.hpp"
#include "app/commands/turns/conversation_runs.hpp"
#include "app/commands/turns/message_streaming.hpp"
#include "base/json/read.hpp"
#include "base/time.hpp"
#include "core/entity/messages.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/conversation/message_versions.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;

// The state holds the manager under another pointer type, so the cast yields null when nothing is
// set there or when the object is of a different type. Each handler must test the result before
// using it.
std::shared_ptr<MultiModelRunManager> manager_of(AppState& state) {
  return std::dynamic_pointer_cast<MultiModelRunManager>(state.multi_model_runs);
}

ArgResult<MultiModelRunEnv> command_env(CommandContext& ctx, const AppStatePtr& state) {
  TurnHandles handles = TRY(command_turn_handles(ctx));
  MultiModelRunEnv env;
  env.app = ctx.app();
  env.state = state;
  // The runner has to be taken before the next statement, which moves the handles into the steps
  // object.
  env.runner = handles.runner;
  env.steps = std::make_shared<ConversationMultiModelSteps>(ctx.app(), state, std::move(handles));
  return env;
}

// Arguments are read first, so a malformed one is reported even when no manager exists. The
// environment is built only after the manager is known to be there.
CommandResult start_multi_model_run(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  MultiModelStartInput input;
  input.conversation_id = TRY(ctx.string("conversationId"));
  input.content = TRY(ctx.string("content"));
  // An absent list becomes an empty one here, whereas the id lists, targets and history mode below
  // get no default in this handler.
  input.attachments = TRY(ctx.read_optional("attachments", read_attachment_inputs))
                          .value_or(std::vector<core::AttachmentInput>{});
  // Accepted for the interface's sake; a run searches nothing itself.
  (void)TRY(ctx.optional_string("searchProviderId"));
  input.mcp_server_ids = TRY(optional_ids(ctx, "enabledMcpServerIds"));
  input.thinking_budget = TRY(ctx.optional_u32("thinkingBudget"));
  input.thinking_level = TRY(ctx.optional_string("thinkingLevel"));
  input.knowledge_base_ids = TRY(optional_ids(ctx, "enabledKnowledgeBaseIds"));
  input.memory_namespace_ids = TRY(optional_ids(ctx, "enabledMemoryNamespaceIds"));
  input.targets = TRY(ctx.read_optional("targets", [](const Json& v) {
    return base::json::read_list(v, core::read_multi_model_target);
  }));
  input.history_mode = TRY(ctx.read_optional("historyMode", read_history_mode));
  auto manager = manager_of(*state);
  if (!manager) return std::unexpected(CommandError("Multi-model runs are not available"));
  const MultiModelRunEnv env = TRY(command_env(ctx, state));
  auto started = manager->start(env, std::move(input));
  if (!started) return std::unexpected(CommandError(started.error()));
  return multi_model_run_snapshot_to_json(*started);
}

// The run is found by its own id, not by the conversation's. A refusal from the manager comes back
// as the command's error text.
CommandResult stop_multi_model_run(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string run_id = TRY(ctx.string("runId"));
  auto manager = manager_of(*state);
  if (!manager) return std::unexpected(CommandError("没有进行中的多模型回答"));
  const MultiModelRunEnv env = TRY(command_env(ctx, state));
  auto stopped = manager->stop(env, run_id);
  if (!stopped) return std::unexpected(CommandError(stopped.error()));
  return multi_model_run_snapshot_to_json(*stopped);
}

// Takes the same path as stopping, including the fresh environment, but asks the manager to skip
// the current target.
CommandResult skip_multi_model_target(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string run_id = TRY(ctx.string("runId"));
  auto manager = manager_of(*state);
  if (!manager) return std::unexpected(CommandError("没有可跳过的当前模型"));
  const MultiModelRunEnv env = TRY(command_env(ctx, state));
  auto skipped = manager->skip(env, run_id);
  if (!skipped) return std::unexpected(CommandError(skipped.error()));
  return multi_model_run_snapshot_to_json(*skipped);
}

CommandResult get_multi_model_run_snapshot(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  auto manager = manager_of(*state);
  // A missing manager is no error here: the caller then gets a default snapshot carrying just the
  // conversation id. When there is a manager, its answer replaces the whole object, including the
  // id set beforehand.
  MultiModelRunSnapshot snapshot;
  snapshot.conversation_id = conversation_id;
  if (manager) snapshot = manager->snapshot(conversation_id);
  return multi_model_run_snapshot_to_json(snapshot);
}

}  // namespace

std::expected<std::string, std::string> ConversationMultiModelSteps::persist_user_message(
    std::string_view conversation_id, std::string_view content,
    const std::vector<core::AttachmentInput>& attachments) {
  // The app:: qualifier is needed, since the bare name would find this member function instead of
  // the free one. Of the stored message only its id is handed back.
  auto stored = app::persist_user_message(*state_, conversation_id, content, attachments);
  if (!stored) return std::unexpected(stored.error());
  return stored->id;
}

std::expected<ReplyStreamHandle, std::string> ConversationMultiModelSteps::start_target_stream(
    const MultiModelTargetStart& start) {
  ModelTargetRequest request;
  request.conversation_id = start.conversation_id;
  // A new stream id for each call keeps the streams of one run's targets apart.
  request.stream_id = core::new_uuid();
  request.user_message_id = start.user_message_id;
  request.provider_id = start.provider_id;
  request.model_id = start.model_id;
  request.history_mode = start.history_mode;
  request.mcp_server_ids = start.mcp_server_ids;
  request.knowledge_base_ids = start.knowledge_base_ids;
  request.memory_namespace_ids = start.memory_namespace_ids;
  request.thinking_budget = start.thinking_budget;
  request.thinking_level = start.thinking_level;
  request.companion = start.companion;
  // The slot is dictated by the run, so a reply's version index follows its target and not the
  // order in which replies arrive.
  request.fixed_version_index = start.version_index;
  request.stream_beside = true;
  // handles_ is passed without a move because this object may have to start further targets with
  // it.
  return stream_model_target(app_, state_, handles_, std::move(request));
}

// Stores the failure as an ordinary assistant message whose content is the error text, so the
// target's slot is filled although no stream ran. Returns the new row's id, or a message if the
// database fails.
std::expected<std::string, std::string> ConversationMultiModelSteps::record_target_failure(
    std::string_view conversation_id, std::string_view user_message_id,
    const core::MultiModelTarget& target, std::string_view error, std::int32_t version_index) {
  auto conn = state_->db.acquire();
  if (!conn) return std::unexpected(conn.error().display());
  // Listed before the insert, so the new row is not among the versions its own date is taken from.
  auto versions = core::list_assistant_versions(**conn, conversation_id, user_message_id);
  if (!versions) return std::unexpected(versions.error().display());
  core::MessageRow row;
  row.id = core::new_uuid();
  row.conversation_id = std::string(conversation_id);
  row.role = "assistant";
  row.content = std::string(error);
  row.provider_id = target.provider_id;
  row.model_id = target.model_id;
  row.attachments = "[]";
  // A failed lookup does not stop the recording: the question's time then counts as 0. With
  // versions already present, the first listed one also supplies its time to the calculation.
  const auto question = core::get_message(**conn, user_message_id);
  row.created_at = core::new_version_created_at(
      versions->empty() ? std::nullopt : std::optional(versions->front().created_at),
      question ? question->created_at : 0);
  row.parent_message_id = std::string(user_message_id);
  row.version_index = version_index;
  // Index 0 gives 1 and an index such as 2 gives 0, so a later target's error does not mark itself
  // as the shown version.
  row.is_active = version_index == 0 ? 1 : 0;
  row.status = "error";
  auto active = core::entity::Active<core::MessageRow>::unchanged(row);
  active.set_all();
  if (auto inserted = core::entity::insert(**conn, active); !inserted) {
    return std::unexpected(core::CoreError(inserted.error()).display());
  }
  return row.id;
}

void ConversationMultiModelSteps::cancel_streams(std::string_view conversation_id,
                                                 const std::optional<std::string>& stream_id) {
  cancel_conversation_streams(*state_, conversation_id, stream_id);
}

std::optional<MultiModelRunEnv> program_multi_model_env(const AppHandle& app) {
  auto state = managed<AppState>(app);
  auto handles = turn_handles(app);
  // Both are needed: the handles are dereferenced below and the steps object keeps the state
  // pointer for its later calls.
  if (!state || !handles) return std::nullopt;
  MultiModelRunEnv env;
  env.app = app;
  env.state = state;
  env.runner = handles->runner;
  env.steps = std::make_shared<ConversationMultiModelSteps>(app, state, std::move(*handles));
  return env;
}

// The handlers have internal linkage, so this table is the way for the dispatcher to reach them.
// The strings are the names the interface calls and must stay in step with it.
std::vector<CommandSpec> multi_model_commands() {
  return {
      task_command("start_multi_model_run", start_multi_model_run),
      task_command("stop_multi_model_run", stop_multi_model_run),
      task_command("skip_multi_model_target", skip_multi_model_target),
      task_command("get_multi_model_run_snapshot", get_multi_model_run_snapshot),
  };
}

}  // namespace tarsk::app
