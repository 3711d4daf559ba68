/*
 * Turns a request to answer a stored user message again into a ReplyPreparation and hands that to
 * prepare_reply. Both command handlers read their arguments first and then begin a conversation
 * run. regenerate_message also registers its stream and fills the preparation itself, while
 * regenerate_with_model packs a ModelTargetRequest and leaves the rest to stream_model_target.
 * Either way the user message is looked up among the conversation's active messages, and the
 * versions already stored for it supply the creation time and, unless the request names one, the
 * slot. Ownership of the run moves along this path, so an early return drops it and a successful
 * one passes it on.
 */
#include "app/commands/conversations/regeneration.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app/commands/turns/conversation_runs.hpp"
#include "app/commands/turns/message_streaming.hpp"
#include "base/json/read.hpp"
#include "base/time.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/conversation/message_versions.hpp"
#include "core/repo/provider/provider_listing.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;

// The existing versions of an answer: the highest slot, the first version's
// time and the first active version's provider and model.
struct ExistingVersions {
  // Unset means the message has no taken slot at all, which differs from 0, where the first slot
  // is taken.
  std::optional<std::int32_t> highest_slot;
  std::optional<std::int64_t> first_created_at;
  // Provider and model are set together from one version, or both stay unset when no version is
  // active.
  std::optional<std::string> active_provider_id;
  std::optional<std::string> active_model_id;
};

// Reads both facts over one connection, which is held only for this call. A message without an
// answer is not an error: the result then has every field unset. Database errors come back as
// display text, ready to be wrapped in a CommandError.
std::expected<ExistingVersions, std::string> existing_versions(const core::DbPool& db,
                                                               std::string_view conversation_id,
                                                               std::string_view user_id) {
  auto conn = db.acquire();
  if (!conn) return std::unexpected(conn.error().display());
  auto versions = core::list_assistant_versions(**conn, conversation_id, user_id);
  if (!versions) return std::unexpected(versions.error().display());
  auto highest = core::highest_version_slot(**conn, conversation_id, user_id);
  if (!highest) return std::unexpected(highest.error().display());
  ExistingVersions out;
  out.highest_slot = *highest;
  // The front element counts as the first version, so this relies on the order in which
  // list_assistant_versions returns its rows.
  if (!versions->empty()) out.first_created_at = versions->front().created_at;
  for (const auto& v : *versions) {
    if (!v.is_active) continue;
    out.active_provider_id = v.provider_id;
    out.active_model_id = v.model_id;
    break;
  }
  return out;
}

// Returns the messages by value, so the connection is given back before the caller starts its
// search.
std::expected<std::vector<core::Message>, std::string> active_messages(
    const core::DbPool& db, std::string_view conversation_id) {
  auto conn = db.acquire();
  if (!conn) return std::unexpected(conn.error().display());
  auto listed = core::list_active_messages(**conn, conversation_id);
  if (!listed) return std::unexpected(listed.error().display());
  return std::move(*listed);
}

std::string user_message_not_found(std::string_view id) {
  return fmt::format("User message {} not found", id);
}

// Arguments are read before the run begins, so a malformed request never marks the conversation as
// busy. After that the order is run, stream, announcement, lookup, preparation.
CommandResult regenerate_message(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  TurnHandles handles = TRY(command_turn_handles(ctx));
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::string stream_id = TRY(ctx.string("streamId"));
  const auto history_mode = TRY(ctx.read_optional("historyMode", read_history_mode));
  const auto user_message_id = TRY(ctx.optional_string("userMessageId"));
  auto mcp_ids = TRY(optional_ids(ctx, "enabledMcpServerIds"));
  const auto thinking_budget = TRY(ctx.optional_u32("thinkingBudget"));
  const auto thinking_level = TRY(ctx.optional_string("thinkingLevel"));
  auto knowledge_ids = TRY(optional_ids(ctx, "enabledKnowledgeBaseIds"));
  auto memory_ids = TRY(optional_ids(ctx, "enabledMemoryNamespaceIds"));

  auto run = begin_conversation_run(state, conversation_id, stream_id, stream_id,
                                    ConversationRunMode::chat);
  if (!run) return std::unexpected(CommandError(run.error()));
  CancelFlag cancel = new_cancel_flag();
  // If this registration is refused, the return drops the run begun above. The announcement below
  // therefore goes out only for a run that also has its stream.
  auto stream = register_active_stream(state, conversation_id, stream_id, cancel, false);
  if (!stream) return std::unexpected(CommandError(stream.error()));
  announce_conversation_run(ctx.app(), *state, *run);

  // From here a failure drops both registrations, which ends them.
  auto messages = active_messages(state->db, conversation_id);
  if (!messages) return std::unexpected(CommandError(messages.error()));
  // Points into the messages vector, which must stay unchanged until the message is copied into
  // the preparation.
  const core::Message* user = nullptr;
  // With an id the search stops at the match; without one each user message replaces the one
  // before. For user A, assistant B, user C, no id gives C, id A gives A, and id B finds nothing
  // because the role test skips it.
  for (const auto& m : *messages) {
    if (m.role != core::MessageRole::user) continue;
    if (user_message_id) {
      if (m.id == *user_message_id) {
        user = &m;
        break;
      }
    } else {
      user = &m;  // the last one
    }
  }
  if (user == nullptr) {
    return std::unexpected(CommandError(user_message_id
                                            ? user_message_not_found(*user_message_id)
                                            : "No user message found to regenerate from"));
  }
  auto versions = existing_versions(state->db, conversation_id, user->id);
  if (!versions) return std::unexpected(CommandError(versions.error()));

  ReplyPreparation prepare;
  prepare.app = ctx.app();
  prepare.state = state;
  prepare.handles = std::move(handles);
  prepare.user = *user;
  prepare.stream_id = stream_id;
  // With no active version, both stay unset and the preparation names no provider or model.
  prepare.provider_id = versions->active_provider_id;
  prepare.model_id = versions->active_model_id;
  // A removed version leaves its slot free; the next one goes above the
  // highest slot still taken.
  prepare.version_index = versions->highest_slot ? *versions->highest_slot + 1 : 0;
  // A further version takes the time of the first one instead of its own. It is unset when this is
  // the first answer.
  prepare.created_at = versions->first_created_at;
  prepare.mcp_server_ids = std::move(mcp_ids);
  prepare.knowledge_base_ids = std::move(knowledge_ids);
  prepare.memory_namespace_ids = std::move(memory_ids);
  prepare.thinking_level = thinking_level;
  prepare.thinking_budget = thinking_budget;
  prepare.mode = history_mode.value_or(core::MultiModelContinuationMode::selected);
  prepare.cancel = cancel;
  // The stream and run guards change owner here. Once prepare is moved into prepare_reply, a
  // return from this function no longer ends them.
  prepare.stream = std::move(*stream);
  prepare.run = std::move(*run);
  auto prepared = prepare_reply(std::move(prepare), kRegenerateTurn);
  if (!prepared) return std::unexpected(CommandError(prepared.error()));
  return Json();
}

// Unlike regenerate_message, this needs an explicit user message id and registers no stream
// itself. The busy check in stream_model_target looks at active streams, so a stream registered
// here beforehand would make a replacement refuse itself.
CommandResult regenerate_with_model(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  TurnHandles handles = TRY(command_turn_handles(ctx));
  ModelTargetRequest request;
  request.conversation_id = TRY(ctx.string("conversationId"));
  request.stream_id = TRY(ctx.string("streamId"));
  request.history_mode = TRY(ctx.read_optional("historyMode", read_history_mode))
                             .value_or(core::MultiModelContinuationMode::selected);
  request.user_message_id = TRY(ctx.string("userMessageId"));
  request.provider_id = TRY(ctx.string("targetProviderId"));
  request.model_id = TRY(ctx.string("targetModelId"));
  request.mcp_server_ids = TRY(optional_ids(ctx, "enabledMcpServerIds"));
  request.thinking_budget = TRY(ctx.optional_u32("thinkingBudget"));
  request.thinking_level = TRY(ctx.optional_string("thinkingLevel"));
  request.knowledge_base_ids = TRY(optional_ids(ctx, "enabledKnowledgeBaseIds"));
  request.memory_namespace_ids = TRY(optional_ids(ctx, "enabledMemoryNamespaceIds"));
  request.companion = TRY(ctx.optional_boolean("isCompanion")).value_or(false);
  request.target_version_index = TRY(ctx.read_optional("targetVersionIndex", base::json::read_i32));
  // The target the reply is to come from, and a slot the arguments alone
  // rule out, are refused before the run begins.
  request.provider_id = TRY(
      core::validate_conversation_model_choice(state->db, request.provider_id, request.model_id));
  // No highest slot is passed because it is read only when no target is given, and here there is
  // one. A target of 2 without the companion flag, or of 0 with it, ends the command at this
  // point.
  if (request.target_version_index) {
    auto slot =
        resolve_target_version_index(std::nullopt, request.companion, request.target_version_index);
    if (!slot) return std::unexpected(CommandError(slot.error()));
  }
  // The reply is the conversation's run, as for regenerate_message; a
  // companion started beside a running reply streams under that one's run.
  auto run = begin_conversation_run(state, request.conversation_id, request.stream_id,
                                    request.stream_id, ConversationRunMode::chat);
  // A refusal is tolerated only for a companion and only when the error equals the busy text, so
  // that constant must stay the one begin_conversation_run reports. In that case request.run keeps
  // its default value and nothing is announced.
  if (run) {
    announce_conversation_run(ctx.app(), *state, *run);
    request.run = std::move(*run);
  } else if (!request.companion || run.error() != kConversationBusyText) {
    return std::unexpected(CommandError(run.error()));
  }
  // Only success or failure matters here; the returned stream handle is not used further.
  auto started = stream_model_target(ctx.app(), state, handles, std::move(request));
  if (!started) return std::unexpected(CommandError(started.error()));
  return Json();
}

}  // namespace

// The highest slot counts only when no target is given: highest 3 gives 4, and none gives 0. A
// companion with target 7 gets 7 whatever the highest slot is.
std::expected<std::int32_t, std::string> resolve_target_version_index(
    std::optional<std::int32_t> highest_slot, bool companion,
    std::optional<std::int32_t> target_version_index) {
  if (!target_version_index) return highest_slot ? *highest_slot + 1 : 0;
  // Tested before the range, so a replacement with target -1 is told about the companion rule, not
  // about the number.
  if (!companion) {
    return std::unexpected(
        std::string("target_version_index is only allowed for companion regenerations"));
  }
  // Slot 0 cannot be asked for by a target; it comes only from the branch for an unset target or
  // from a fixed index.
  if (*target_version_index <= 0) {
    return std::unexpected(std::string("target_version_index must be greater than 0"));
  }
  return *target_version_index;
}

std::expected<ReplyStreamHandle, std::string> stream_model_target(const AppHandle& app,
                                                                  const AppStatePtr& state,
                                                                  const TurnHandles& handles,
                                                                  ModelTargetRequest request) {
  // An explicit stream_beside wins over the companion flag in both directions, so a replacement
  // with it set to true skips the busy check below.
  const bool beside = request.stream_beside.value_or(request.companion);
  // A replacement is refused before any database work while the
  // conversation streams (registering repeats the check under its lock).
  if (!beside) {
    // Entries are keyed by their own id, not by conversation, so finding one for this conversation
    // takes a scan.
    const bool busy = state->active_streams.with([&](const auto& streams) {
      for (const auto& [id, entry] : streams) {
        if (entry.conversation_id == request.conversation_id) return true;
      }
      return false;
    });
    if (busy) return std::unexpected(std::string(kConversationBusyText));
  }
  auto messages = active_messages(state->db, request.conversation_id);
  if (!messages) return std::unexpected(messages.error());
  // Only a user message is answered: an assistant's or a system message's
  // id names no user message.
  const core::Message* user = nullptr;
  // The search ends at the matching id even if the role is wrong, which leaves the pointer null
  // and leads to the same error as an unknown id.
  for (const auto& m : *messages) {
    if (m.id == request.user_message_id) {
      if (m.role == core::MessageRole::user) user = &m;
      break;
    }
  }
  if (user == nullptr) return std::unexpected(user_message_not_found(request.user_message_id));
  auto versions = existing_versions(state->db, request.conversation_id, user->id);
  if (!versions) return std::unexpected(versions.error());
  std::int32_t slot = 0;
  // A fixed index bypasses resolve_target_version_index and its rules, so 0 is accepted and no
  // companion flag is needed. It also wins if a target index is set as well.
  if (request.fixed_version_index) {
    slot = *request.fixed_version_index;
  } else {
    auto resolved = resolve_target_version_index(versions->highest_slot, request.companion,
                                                 request.target_version_index);
    if (!resolved) return std::unexpected(resolved.error());
    slot = *resolved;
  }

  ReplyPreparation prepare;
  prepare.app = app;
  prepare.state = state;
  prepare.handles = handles;
  prepare.user = *user;
  prepare.stream_id = request.stream_id;
  prepare.provider_id = request.provider_id;
  prepare.model_id = request.model_id;
  prepare.version_index = slot;
  prepare.created_at = versions->first_created_at;
  prepare.companion = request.companion;
  // Only a multi-model run's first target of a new conversation names it.
  prepare.title_on_first_exchange = request.fixed_version_index == 0;
  // The request was taken by value, so its lists can be moved out without touching anything the
  // caller still holds.
  prepare.mcp_server_ids = std::move(request.mcp_server_ids);
  prepare.knowledge_base_ids = std::move(request.knowledge_base_ids);
  prepare.memory_namespace_ids = std::move(request.memory_namespace_ids);
  prepare.thinking_level = std::move(request.thinking_level);
  prepare.thinking_budget = request.thinking_budget;
  prepare.mode = request.history_mode;
  prepare.stream_beside = beside;
  // This may be a default guard, as for a companion that streams under another reply's run.
  prepare.run = std::move(request.run);
  return prepare_reply(std::move(prepare), kModelTargetTurn);
}

// The handlers are local to this file, so these entries are how they are reached. The names are
// the strings callers send.
std::vector<CommandSpec> regeneration_commands() {
  return {
      task_command("regenerate_message", regenerate_message),
      task_command("regenerate_with_model", regenerate_with_model),
  };
}

}  // namespace tarsk::app
